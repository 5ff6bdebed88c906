// HID interfaces on Windows: the interfaces of the HID class found through SetupAPI, with their
// strings, ids and report lengths from the HID class driver; exchanges are whole reports written
// and read on the device handle, the read overlapped so that it waits no longer than asked.
#include <algorithm>
#include <cwchar>
#include <vector>

#include "dbg/windows_platform.h"

namespace {

// A USB string holds at most 126 UTF-16 units (bLength is one byte); the class driver writes
// it with its terminating zero. Room for twice that.
constexpr ULONG STRING_UNITS = 256;
// HID usages the system keeps for its own input (Generic Desktop: mouse, keyboard); it does not
// let programs open them for reading and writing, so they are not listed.
constexpr USAGE USAGE_PAGE_GENERIC_DESKTOP = 0x01;
constexpr USAGE USAGE_MOUSE = 0x02;
constexpr USAGE USAGE_KEYBOARD = 0x06;
// Input reports the class driver keeps for the open handle until they are read. Microsoft's
// documentation of HidD_SetNumInputBuffers gives 32 as the default and 512 as the most; the
// oldest report is dropped when the ring is full. A probe keeps at most 255 answers in flight
// (its packet count is one byte), so the ring is made larger than that.
constexpr ULONG INPUT_BUFFERS = 256;
// A probe that takes no report for this long is gone; reads take the caller's time limit.
constexpr DWORD WRITE_TIMEOUT_MS = 5000;

// The open HID interface: its handle (opened overlapped), an event for each direction and the
// report buffer an overlapped read fills, which must outlive every read in progress.
struct hid_device_t {
  windows_handle_t file;
  windows_handle_t read_event;
  windows_handle_t write_event;
  std::vector<uint8_t> report;  // the input report length: report-ID byte and payload
  ~hid_device_t() { reset(); }
  void reset() {
    file.reset();
    read_event.reset();
    write_event.reset();
    report.clear();
  }
};
hid_device_t g_hid;

platform_string_t hid_string(HANDLE file, BOOLEAN(NTAPI *get)(HANDLE, PVOID, ULONG)) {
  wchar_t units[STRING_UNITS] = {};
  if (!get(file, units, sizeof(units))) return std::nullopt;
  units[STRING_UNITS - 1] = 0;
  std::u16string text;
  for (size_t i = 0; i < STRING_UNITS && units[i] != 0; i++) text.push_back(static_cast<char16_t>(units[i]));
  return text;
}

// The capabilities of the top-level collection behind an open handle.
bool hid_caps(HANDLE file, HIDP_CAPS &caps) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!g_windows_api.HidD_GetPreparsedData(file, &preparsed)) return false;
  caps = {};
  bool ok = g_windows_api.HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
  g_windows_api.HidD_FreePreparsedData(preparsed);
  return ok;
}

// Waits for an overlapped transfer at most timeout_ms. One that has not finished by then is
// cancelled, and its end is waited for: the buffer stays the system's until then. A transfer
// that finished while it was being cancelled counts. Returns the bytes moved, or -1.
int finish_transfer(HANDLE file, OVERLAPPED &overlapped, BOOL started, DWORD timeout_ms) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return -1;
  if (!started && g_windows_api.WaitForSingleObject(overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0)
    g_windows_api.CancelIoEx(file, &overlapped);
  DWORD moved = 0;
  if (!g_windows_api.GetOverlappedResult(file, &overlapped, &moved, TRUE)) return -1;
  return static_cast<int>(moved);
}

HANDLE open_file(const std::string &path, DWORD access, DWORD share, DWORD flags) {
  return g_windows_api.CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

bool platform_hid_list(std::vector<platform_hid_t> &out) {
  out.clear();
  GUID guid;
  g_windows_api.HidD_GetHidGuid(&guid);
  std::vector<std::string> paths;
  if (!windows_interface_paths(guid, paths)) return false;

  for (const std::string &path : paths) {
    // Opened without access rights: enough for the class driver's strings, ids and
    // capabilities, and possible while another program holds the device.
    windows_handle_t file(open_file(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0));
    if (!file.valid()) continue;

    platform_hid_t item;
    item.path = path;
    item.product = hid_string(file.handle, g_windows_api.HidD_GetProductString);
    item.manufacturer = hid_string(file.handle, g_windows_api.HidD_GetManufacturerString);
    item.serial = hid_string(file.handle, g_windows_api.HidD_GetSerialNumberString);
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (g_windows_api.HidD_GetAttributes(file.handle, &attributes)) {
      item.vid = attributes.VendorID;
      item.pid = attributes.ProductID;
    }
    HIDP_CAPS caps{};
    if (hid_caps(file.handle, caps)) {
      if (caps.UsagePage == USAGE_PAGE_GENERIC_DESKTOP && (caps.Usage == USAGE_MOUSE || caps.Usage == USAGE_KEYBOARD))
        continue;
      item.input_report_length = caps.InputReportByteLength;
      item.output_report_length = caps.OutputReportByteLength;
    }
    out.push_back(std::move(item));
  }
  return true;
}

platform_open_result_t platform_hid_open(const std::string &path, platform_error_t &err, bool hold) {
  platform_close();
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  if (!hold) {
    // Opened only to learn that it can be. A device that another run holds refuses every open
    // for reading or writing; one without access rights still tells that it is there, and the
    // holder is not disturbed.
    HANDLE file = open_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
      file = open_file(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (file == INVALID_HANDLE_VALUE) {
      err = windows_error(GetLastError());
      return PLATFORM_OPEN_FAILED;
    }
    g_hid.file.handle = file;
    return PLATFORM_OPEN_OK;
  }

  // Shared with nobody while this run holds it: another run's open fails with a sharing
  // violation instead of interleaving its reports with ours.
  HANDLE file = open_file(path, access, 0, FILE_FLAG_OVERLAPPED);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    err = windows_error(code);
    return code == ERROR_SHARING_VIOLATION ? PLATFORM_OPEN_BUSY : PLATFORM_OPEN_FAILED;
  }
  windows_handle_t opened(file);
  HIDP_CAPS caps{};
  if (!hid_caps(file, caps) || caps.InputReportByteLength < 1) {
    err = windows_error(GetLastError());
    return PLATFORM_OPEN_FAILED;
  }
  g_windows_api.HidD_SetNumInputBuffers(file, INPUT_BUFFERS);  // the default ring is kept if refused
  HANDLE read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_hid.read_event.handle = read_event ? read_event : INVALID_HANDLE_VALUE;
  g_hid.write_event.handle = write_event ? write_event : INVALID_HANDLE_VALUE;
  if (!g_hid.read_event.valid() || !g_hid.write_event.valid()) {
    err = windows_error(GetLastError());
    g_hid.reset();
    return PLATFORM_OPEN_FAILED;
  }
  g_hid.report.assign(caps.InputReportByteLength, 0);
  g_hid.file.handle = opened.handle;
  opened.handle = INVALID_HANDLE_VALUE;
  return PLATFORM_OPEN_OK;
}

bool windows_hid_is_open() { return g_hid.file.valid(); }

int windows_hid_write(const uint8_t *data, int length) {
  if (length < 0 || !g_hid.write_event.valid()) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = g_hid.write_event.handle;
  ResetEvent(overlapped.hEvent);
  BOOL started = g_windows_api.WriteFile(g_hid.file.handle, data, static_cast<DWORD>(length), nullptr, &overlapped);
  return finish_transfer(g_hid.file.handle, overlapped, started, WRITE_TIMEOUT_MS);
}

int windows_hid_read(uint8_t *data, int length, int timeout_ms) {
  if (length < 0 || g_hid.report.empty()) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = g_hid.read_event.handle;
  ResetEvent(overlapped.hEvent);
  // A timeout of 0 still takes a report the class driver holds: such a read finishes at once.
  BOOL started = g_windows_api.ReadFile(g_hid.file.handle, g_hid.report.data(),
                                        static_cast<DWORD>(g_hid.report.size()), nullptr, &overlapped);
  int n = finish_transfer(g_hid.file.handle, overlapped, started, static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0));
  // The report comes with its report-ID byte first; the caller takes the payload.
  if (n < 1) return -1;
  int payload = std::min(n - 1, length);
  std::copy(g_hid.report.begin() + 1, g_hid.report.begin() + 1 + payload, data);
  return payload;
}

void windows_hid_close() { g_hid.reset(); }
