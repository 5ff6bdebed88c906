// A fake of the Win32 calls under the Windows platform (src/dbg/windows_api.h): device
// interface lists of HID and bulk interfaces, their strings, report lengths and descriptors,
// calls that fail, and reads that complete, come late or never come. It records what the
// platform asked of it. Handles it gives are small numbers of its own; the events the platform
// makes are the system's, and go to the system's calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbg/windows_api.h"

// One HID interface as a test describes it. The defaults make it open without error, with strings
// and 65-byte reports: the report-ID byte and 64 bytes of data. Its position in
// fake_windows_t::hids becomes part of its handle, so the list must not be reordered or shortened
// while a handle is open.
struct fake_hid_device_t {
  std::string path;
  std::u16string product = u"Fake CMSIS-DAP";
  std::u16string manufacturer = u"Fake Maker";
  std::u16string serial = u"F0001";
  bool has_strings = true;
  USHORT vid = 0x1234, pid = 0x5678;
  USHORT input_length = 65, output_length = 65;
  USAGE usage_page = 0xFF00, usage = 0x01;
  DWORD open_error = 0;       // every open fails with it
  bool held_by_other = false;  // another program holds it without sharing
};

// One bulk interface. The descriptors are raw bytes that winusb_descriptor hands out unparsed, so
// a test must lay them out as the device would send them. An empty vector makes the request for
// that descriptor fail.
struct fake_bulk_device_t {
  std::string path;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> config;
  std::map<uint8_t, std::vector<uint8_t>> strings;  // raw string descriptors by index
  uint8_t first_interface = 0;           // the one WinUsb_Initialize gives
  std::vector<uint8_t> associated;       // the ones WinUsb_GetAssociatedInterface gives
  DWORD open_error = 0;                  // CreateFile fails with it
  bool initialize_fails = false;
};

// Arguments of one CreateFile call. It is recorded before any check, so opens that fail appear
// here too.
struct fake_open_t {
  std::string path;
  DWORD access, share, flags;
};

// One WinUsb_SetPipePolicy call, with its value widened to ULONG whatever size the caller passed.
struct fake_policy_t {
  UCHAR pipe;
  ULONG policy;
  ULONG value;
};

// The one overlapped transfer in progress on the open HID handle.
struct fake_transfer_t {
  bool active = false;
  bool done = false;
  bool cancelled = false;
  bool is_read = false;
  uint8_t *buffer = nullptr;
  DWORD length = 0;
  DWORD moved = 0;
};

// A test fills in the devices, queues and failure switches; the calls below take answers from the
// front of the queues and write the records and counters. The calls reach it through a pointer, so
// it must outlive the fake_windows_scope that installs it.
struct fake_windows_t {
  bool hid_class_fails = false, bulk_class_fails = false;
  std::vector<fake_hid_device_t> hids;
  std::vector<fake_bulk_device_t> bulks;

  // HID exchanges: reports the device has sent (report-ID byte first), and ones that arrive only
  // while a read waits for them or while it is being cancelled.
  std::deque<std::vector<uint8_t>> reports;
  // Delivered by wait() to a read that found the reports queue empty, one report for each such
  // wait.
  std::deque<std::vector<uint8_t>> reports_during_wait;
  // Delivered by cancel() in place of the cancellation, which plays the race where a read
  // completes just as it is being cancelled.
  std::deque<std::vector<uint8_t>> reports_during_cancel;
  std::vector<std::vector<uint8_t>> written;
  bool write_fails = false;
  fake_transfer_t transfer;

  // Bulk exchanges.
  std::deque<std::vector<uint8_t>> bulk_answers;
  std::vector<std::vector<uint8_t>> bulk_written;
  // Changes the count reported to the caller, not the record: bulk_written still gets all the
  // bytes.
  ULONG bulk_short_write = 0;  // when set, writes move only this many bytes

  // What the platform did.
  std::vector<fake_open_t> opens;
  std::vector<fake_policy_t> policies;
  std::vector<DWORD> waits;          // timeouts of the waits on overlapped transfers
  std::vector<ULONG> read_timeouts;  // the IN pipe's timeout at each bulk read
  std::vector<USHORT> string_languages;
  ULONG input_buffers = 0;
  int cancels = 0;
  int waits_for_cancelled = 0;   // GetOverlappedResult waits for a cancelled transfer's end
  int waits_on_live_reads = 0;   // ... or for one nobody will end: a hang on a real system
  int open_files = 0;            // fake file handles not closed yet
  int open_winusb = 0;           // fake WinUSB handles not freed yet
};

namespace fake_windows_detail {

inline fake_windows_t *g_fake = nullptr;

constexpr GUID FAKE_HID_GUID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Constant rather than constexpr because a cast from integer to pointer is not a constant
// expression.
inline const HDEVINFO HID_SET = reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(0x51));
inline const HDEVINFO BULK_SET = reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(0x52));
// A file handle is its base plus the device's index, so the third HID device is 0x1002 and the
// first bulk device 0x2000. The ranges must not overlap, and each has room for 256 devices; a
// higher index would no longer be recognised as a fake file.
constexpr intptr_t HID_FILE_BASE = 0x1000, BULK_FILE_BASE = 0x2000, FILE_RANGE = 0x100;

// What a WinUSB handle points to: the index into bulks and the interface number that
// winusb_settings reports.
struct winusb_t {
  size_t device;
  uint8_t number;
};
// Owns the objects behind the WinUSB handles. Each is allocated separately, so growth of the
// vector does not move an object whose address was already given out.
inline std::vector<std::unique_ptr<winusb_t>> g_winusb;
// Last timeout set on an IN pipe. It is shared by all handles and copied into read_timeouts at
// each bulk read, so a test can tell which timeout was in force for which read.
inline ULONG g_in_pipe_timeout = 0;

inline bool is_hid_file(HANDLE h) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  return v >= HID_FILE_BASE && v < HID_FILE_BASE + FILE_RANGE;
}
inline bool is_bulk_file(HANDLE h) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  return v >= BULK_FILE_BASE && v < BULK_FILE_BASE + FILE_RANGE;
}
inline size_t index_of(HANDLE h, intptr_t base) { return static_cast<size_t>(reinterpret_cast<intptr_t>(h) - base); }

// Sets the last error and gives false, which converts to FALSE in the BOOL calls. Where a handle
// is returned, the comma operator after it discards the false and yields INVALID_HANDLE_VALUE.
inline bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Here and in set_path, a set other than HID_SET is taken as the bulk one.
inline size_t set_size(HDEVINFO set) { return set == HID_SET ? g_fake->hids.size() : g_fake->bulks.size(); }
inline const std::string &set_path(HDEVINFO set, size_t i) {
  return set == HID_SET ? g_fake->hids[i].path : g_fake->bulks[i].path;
}

// Fails unless exactly these two flags are given, as without them the real call would list
// something other than the interfaces present. A GUID other than the HID one selects the bulk
// list, whatever its value.
inline HDEVINFO WINAPI get_class_devs(const GUID *guid, PCSTR, HWND, DWORD flags) {
  if (flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) return INVALID_HANDLE_VALUE;
  bool hid = memcmp(guid, &FAKE_HID_GUID, sizeof(GUID)) == 0;
  if (hid ? g_fake->hid_class_fails : g_fake->bulk_class_fails) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  return hid ? HID_SET : BULK_SET;
}

inline BOOL WINAPI enum_interfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID *, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) {
  if (index >= set_size(set)) return fail(ERROR_NO_MORE_ITEMS);
  // Reserved carries the index over to interface_detail, which has no other way to know which
  // interface is meant. The caller must pass the structure on unchanged.
  data->Reserved = index;
  return TRUE;
}

// Serves the usual two calls: the first, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER but
// fills in the needed size; the second, with a buffer of that size, gets the path.
inline BOOL WINAPI interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                    DWORD size, PDWORD needed, PSP_DEVINFO_DATA) {
  const std::string &path = set_path(set, data->Reserved);
  // The path starts right after the 4-byte cbSize, so a path of 10 characters needs 4 + 10 + 1 =
  // 15 bytes, the last for the terminator.
  DWORD want = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (needed) *needed = want;
  if (detail == nullptr || size < want) return fail(ERROR_INSUFFICIENT_BUFFER);
  // cbSize must be the size of the fixed structure, not of the buffer allocated for it; the real
  // call refuses other values as well.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return fail(ERROR_INVALID_USER_BUFFER);
  memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

inline BOOL WINAPI destroy_list(HDEVINFO) { return TRUE; }
inline void NTAPI hid_guid(LPGUID guid) { *guid = FAKE_HID_GUID; }

// Gives null for a handle outside the HID range, which the callers turn into a failure. The index
// is not checked against the list.
inline fake_hid_device_t *hid_of(HANDLE h) { return is_hid_file(h) ? &g_fake->hids[index_of(h, HID_FILE_BASE)] : nullptr; }

// Shared body of the three string calls; the member pointer picks the string. Size is in bytes and
// must cover the terminator: u"F0001" needs (5 + 1) * 2 = 12. A buffer that is too small fails and
// is left untouched, with no truncated copy.
inline BOOLEAN hid_string(HANDLE h, PVOID buffer, ULONG size, std::u16string fake_hid_device_t::*which) {
  fake_hid_device_t *d = hid_of(h);
  if (d == nullptr || !d->has_strings) return FALSE;
  const std::u16string &text = d->*which;
  if ((text.size() + 1) * sizeof(wchar_t) > size) return FALSE;
  auto *out = static_cast<wchar_t *>(buffer);
  for (size_t i = 0; i < text.size(); i++) out[i] = static_cast<wchar_t>(text[i]);
  out[text.size()] = 0;
  return TRUE;
}
inline BOOLEAN NTAPI product(HANDLE h, PVOID b, ULONG s) { return hid_string(h, b, s, &fake_hid_device_t::product); }
inline BOOLEAN NTAPI manufacturer(HANDLE h, PVOID b, ULONG s) {
  return hid_string(h, b, s, &fake_hid_device_t::manufacturer);
}
inline BOOLEAN NTAPI serial(HANDLE h, PVOID b, ULONG s) { return hid_string(h, b, s, &fake_hid_device_t::serial); }

inline BOOLEAN NTAPI attributes(HANDLE h, PHIDD_ATTRIBUTES a) {
  fake_hid_device_t *d = hid_of(h);
  // The caller has to set Size before the call, as with the real HidD_GetAttributes.
  if (d == nullptr || a->Size != sizeof(HIDD_ATTRIBUTES)) return FALSE;
  a->VendorID = d->vid;
  a->ProductID = d->pid;
  return TRUE;
}
// The device handle itself stands as the preparsed data, so caps can find the device from it.
// Nothing is allocated, which is why free_preparsed has nothing to do.
inline BOOLEAN NTAPI preparsed(HANDLE h, PHIDP_PREPARSED_DATA *p) {
  if (hid_of(h) == nullptr) return FALSE;
  *p = reinterpret_cast<PHIDP_PREPARSED_DATA>(h);
  return TRUE;
}
inline BOOLEAN NTAPI free_preparsed(PHIDP_PREPARSED_DATA) { return TRUE; }
inline NTSTATUS NTAPI caps(PHIDP_PREPARSED_DATA p, PHIDP_CAPS c) {
  fake_hid_device_t *d = hid_of(reinterpret_cast<HANDLE>(p));
  if (d == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  *c = {};
  c->UsagePage = d->usage_page;
  c->Usage = d->usage;
  c->InputReportByteLength = d->input_length;
  c->OutputReportByteLength = d->output_length;
  return HIDP_STATUS_SUCCESS;
}
inline BOOLEAN NTAPI input_buffers(HANDLE, ULONG n) {
  g_fake->input_buffers = n;
  return TRUE;
}

// Finds the device by exact path, HID devices first, and counts the open file. Opening a path
// twice gives the same handle value twice, and each has to be closed for open_files to return to
// zero.
inline HANDLE WINAPI create_file(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                 DWORD flags, HANDLE) {
  g_fake->opens.push_back({path, access, share, flags});
  if (disposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  for (size_t i = 0; i < g_fake->hids.size(); i++) {
    const fake_hid_device_t &d = g_fake->hids[i];
    if (d.path != path) continue;
    if (d.open_error) return fail(d.open_error), INVALID_HANDLE_VALUE;
    // An open with access 0 still succeeds on a held device, as on Windows, where such a handle
    // can query the device but not transfer reports.
    if (d.held_by_other && access != 0) return fail(ERROR_SHARING_VIOLATION), INVALID_HANDLE_VALUE;
    g_fake->open_files++;
    return reinterpret_cast<HANDLE>(HID_FILE_BASE + static_cast<intptr_t>(i));
  }
  for (size_t i = 0; i < g_fake->bulks.size(); i++) {
    const fake_bulk_device_t &d = g_fake->bulks[i];
    if (d.path != path) continue;
    if (d.open_error) return fail(d.open_error), INVALID_HANDLE_VALUE;
    g_fake->open_files++;
    return reinterpret_cast<HANDLE>(BULK_FILE_BASE + static_cast<intptr_t>(i));
  }
  return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
}

// Fake files only lower the count. Anything outside the two ranges goes to the system, since the
// events are real ones and would leak otherwise.
inline BOOL WINAPI close_handle(HANDLE h) {
  if (is_hid_file(h) || is_bulk_file(h)) {
    g_fake->open_files--;
    return TRUE;
  }
  return CloseHandle(h);  // an event of the platform's
}

// Ends a transfer with a report, cut to the length asked for; a shorter report leaves the rest of
// the buffer as it was. It does not signal the event, which is left to the caller.
inline void complete(fake_transfer_t &t, const std::vector<uint8_t> &report) {
  t.moved = std::min<DWORD>(t.length, static_cast<DWORD>(report.size()));
  memcpy(t.buffer, report.data(), t.moved);
  t.done = true;
}

// Completes at once. The byte count is not given through the LPDWORD argument but by
// overlapped_result, which the caller has to use for it. A failing write is not recorded and
// leaves the transfer state alone.
inline BOOL WINAPI write_file(HANDLE h, LPCVOID data, DWORD length, LPDWORD, LPOVERLAPPED overlapped) {
  if (!is_hid_file(h) || overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (g_fake->write_fails) return fail(ERROR_DEVICE_NOT_CONNECTED);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  g_fake->written.emplace_back(bytes, bytes + length);
  // Active and done, neither cancelled nor a read, no buffer, and all of length moved.
  g_fake->transfer = {true, true, false, false, nullptr, length, length};
  SetEvent(overlapped->hEvent);
  return TRUE;
}

// With a report queued, the read completes at once. Otherwise it stays active and returns FALSE
// with ERROR_IO_PENDING, which is not a failure: the buffer must stay valid, because wait or
// cancel may still write into it.
inline BOOL WINAPI read_file(HANDLE h, LPVOID buffer, DWORD length, LPDWORD, LPOVERLAPPED overlapped) {
  if (!is_hid_file(h) || overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
  fake_transfer_t &t = g_fake->transfer;
  t = {true, false, false, true, static_cast<uint8_t *>(buffer), length, 0};
  if (!g_fake->reports.empty()) {
    complete(t, g_fake->reports.front());
    g_fake->reports.pop_front();
    SetEvent(overlapped->hEvent);
    return TRUE;
  }
  return fail(ERROR_IO_PENDING);
}

// Returns at once whatever the timeout, so tests of timeouts take no real time. The result comes
// from the transfer's state, not the event's: with no report for a pending read it is
// WAIT_TIMEOUT, even for INFINITE.
inline DWORD WINAPI wait(HANDLE event, DWORD timeout) {
  g_fake->waits.push_back(timeout);
  fake_transfer_t &t = g_fake->transfer;
  if (t.active && !t.done && !g_fake->reports_during_wait.empty()) {
    complete(t, g_fake->reports_during_wait.front());
    g_fake->reports_during_wait.pop_front();
    SetEvent(event);
  }
  return t.active && t.done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// Has three outcomes: ERROR_NOT_FOUND when nothing is pending, a read that completes with a late
// report, or a read marked as cancelled. The last two both return TRUE, so the caller learns which
// it was from overlapped_result.
inline BOOL WINAPI cancel(HANDLE, LPOVERLAPPED) {
  g_fake->cancels++;
  fake_transfer_t &t = g_fake->transfer;
  if (!t.active || t.done) return fail(ERROR_NOT_FOUND);
  if (!g_fake->reports_during_cancel.empty()) {
    complete(t, g_fake->reports_during_cancel.front());  // it finished first
    g_fake->reports_during_cancel.pop_front();
  } else {
    t.cancelled = true;
  }
  return TRUE;
}

// Collects the transfer's end and makes it inactive, so a second call for the same transfer fails
// with ERROR_INVALID_PARAMETER. A cancelled transfer gives ERROR_OPERATION_ABORTED and leaves
// moved unset.
inline BOOL WINAPI overlapped_result(HANDLE, LPOVERLAPPED, LPDWORD moved, BOOL wait_for_it) {
  fake_transfer_t &t = g_fake->transfer;
  if (!t.active) return fail(ERROR_INVALID_PARAMETER);
  if (t.cancelled) {
    g_fake->waits_for_cancelled++;
    t.active = false;
    return fail(ERROR_OPERATION_ABORTED);
  }
  // A live read gives ERROR_IO_INCOMPLETE even when asked to wait, so that the test goes on and
  // can check the counter instead of blocking. The transfer stays active.
  if (!t.done) {
    if (wait_for_it) g_fake->waits_on_live_reads++;
    return fail(ERROR_IO_INCOMPLETE);
  }
  t.active = false;
  *moved = t.moved;
  return TRUE;
}

// Each call makes a separate handle and raises open_winusb, so initialized and associated handles
// each need their own winusb_free.
inline WINUSB_INTERFACE_HANDLE new_winusb(size_t device, uint8_t number) {
  g_winusb.push_back(std::make_unique<winusb_t>(winusb_t{device, number}));
  g_fake->open_winusb++;
  return g_winusb.back().get();
}
inline winusb_t *winusb_of(WINUSB_INTERFACE_HANDLE h) { return static_cast<winusb_t *>(h); }

inline BOOL WINAPI winusb_initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
  if (!is_bulk_file(file)) return fail(ERROR_INVALID_HANDLE);
  size_t i = index_of(file, BULK_FILE_BASE);
  if (g_fake->bulks[i].initialize_fails) return fail(ERROR_NOT_SUPPORTED);
  *out = new_winusb(i, g_fake->bulks[i].first_interface);
  return TRUE;
}
// Only the count changes; the object stays in g_winusb.
inline BOOL WINAPI winusb_free(WINUSB_INTERFACE_HANDLE) {
  g_fake->open_winusb--;
  return TRUE;
}
// The index counts the associated interfaces alone, without the first one: with first_interface 0
// and associated {2, 3}, index 0 gives interface 2. ERROR_NO_MORE_ITEMS ends the caller's
// enumeration.
inline BOOL WINAPI winusb_associated(WINUSB_INTERFACE_HANDLE h, UCHAR index, PWINUSB_INTERFACE_HANDLE out) {
  const fake_bulk_device_t &d = g_fake->bulks[winusb_of(h)->device];
  if (index >= d.associated.size()) return fail(ERROR_NO_MORE_ITEMS);
  *out = new_winusb(winusb_of(h)->device, d.associated[index]);
  return TRUE;
}
// Interfaces have alternate setting 0 alone, and every descriptor field but the interface number
// is zero.
inline BOOL WINAPI winusb_settings(WINUSB_INTERFACE_HANDLE h, UCHAR alternate, PUSB_INTERFACE_DESCRIPTOR d) {
  if (alternate != 0) return fail(ERROR_NO_MORE_ITEMS);
  *d = {};
  d->bInterfaceNumber = winusb_of(h)->number;
  return TRUE;
}
// Types 1, 2 and 3 are USB's device, configuration and string descriptors. The answer is cut to
// the buffer: asking for 9 bytes of a longer configuration gives its header, from which a caller
// can read the total length. The language of a string request is recorded even if the string is
// missing, but does not affect the answer.
inline BOOL WINAPI winusb_descriptor(WINUSB_INTERFACE_HANDLE h, UCHAR type, UCHAR index, USHORT language, PUCHAR buffer,
                                     ULONG length, PULONG moved) {
  const fake_bulk_device_t &d = g_fake->bulks[winusb_of(h)->device];
  const std::vector<uint8_t> *source = nullptr;
  if (type == 1) source = &d.device_descriptor;
  if (type == 2 && index == 0) source = &d.config;
  if (type == 3) {
    g_fake->string_languages.push_back(language);
    auto it = d.strings.find(index);
    if (it != d.strings.end()) source = &it->second;
  }
  if (source == nullptr || source->empty()) return fail(ERROR_GEN_FAILURE);
  *moved = std::min<ULONG>(length, static_cast<ULONG>(source->size()));
  memcpy(buffer, source->data(), *moved);
  return TRUE;
}
inline BOOL WINAPI winusb_policy(WINUSB_INTERFACE_HANDLE, UCHAR pipe, ULONG policy, ULONG length, PVOID value) {
  // The value's width depends on the policy: some take a one-byte UCHAR, others such as the
  // timeout a ULONG. Reading four bytes for a one-byte value would run past the caller's variable.
  ULONG v = length == 1 ? *static_cast<UCHAR *>(value) : *static_cast<ULONG *>(value);
  g_fake->policies.push_back({pipe, policy, v});
  // Bit 0x80 of a pipe address marks the IN direction: 0x81 is IN, 0x02 is OUT. The same bit makes
  // winusb_write refuse IN pipes and winusb_read refuse OUT pipes.
  if (policy == PIPE_TRANSFER_TIMEOUT && (pipe & 0x80)) g_in_pipe_timeout = v;
  return TRUE;
}
inline BOOL WINAPI winusb_write(WINUSB_INTERFACE_HANDLE, UCHAR pipe, PUCHAR data, ULONG length, PULONG moved,
                                LPOVERLAPPED) {
  if (pipe & 0x80) return fail(ERROR_INVALID_PARAMETER);
  g_fake->bulk_written.emplace_back(data, data + length);
  *moved = g_fake->bulk_short_write ? g_fake->bulk_short_write : length;
  return TRUE;
}
inline BOOL WINAPI winusb_read(WINUSB_INTERFACE_HANDLE, UCHAR pipe, PUCHAR data, ULONG length, PULONG moved,
                               LPOVERLAPPED) {
  if (!(pipe & 0x80)) return fail(ERROR_INVALID_PARAMETER);
  g_fake->read_timeouts.push_back(g_in_pipe_timeout);
  // No answer queued plays a device that stays silent: the error is the one WinUSB gives when a
  // pipe's timeout runs out, but it comes at once.
  if (g_fake->bulk_answers.empty()) return fail(ERROR_SEM_TIMEOUT);
  const std::vector<uint8_t> &answer = g_fake->bulk_answers.front();
  *moved = std::min<ULONG>(length, static_cast<ULONG>(answer.size()));
  memcpy(data, answer.data(), *moved);
  // Each read uses up one whole answer; bytes beyond length are dropped, not kept for the next
  // read. The removal has to come after the copy, since answer refers to the queue's front.
  g_fake->bulk_answers.pop_front();
  return TRUE;
}

}  // namespace fake_windows_detail

// Puts the fake in the platform's place for the life of the object.
class fake_windows_scope {
 public:
  // Must run before the platform makes its first call, as the functions above use g_fake without a
  // null check. Scopes must not be nested: the inner one's end would restore the system's calls
  // while the outer one still lives.
  explicit fake_windows_scope(fake_windows_t &fake) {
    using namespace fake_windows_detail;
    g_fake = &fake;
    g_in_pipe_timeout = 0;
    // Filled by position, so the order must match the table in windows_api.h. Neighbours with the
    // same signature, such as product, manufacturer and serial, could be swapped without a compile
    // error.
    g_windows_api = {get_class_devs, enum_interfaces, interface_detail, destroy_list, hid_guid, product, manufacturer,
                     serial, attributes, preparsed, free_preparsed, caps, input_buffers, winusb_initialize, winusb_free,
                     winusb_associated, winusb_settings, winusb_descriptor, winusb_policy, winusb_write, winusb_read,
                     create_file, close_handle, write_file, read_file, wait, cancel, overlapped_result};
  }
  // Handles from the fake must be closed before this point, since afterwards their numbers would
  // go to the system's own calls.
  ~fake_windows_scope() {
    g_windows_api = WINDOWS_SYSTEM_API;
    fake_windows_detail::g_fake = nullptr;
  }
  fake_windows_scope(const fake_windows_scope &) = delete;
  fake_windows_scope &operator=(const fake_windows_scope &) = delete;
};
