// CMSIS-DAP v2 interfaces on Windows: the interfaces of GUID_CMSIS_DAP_V2 found through
// SetupAPI, their descriptors and strings through WinUSB, and bulk exchanges on the pipes of the
// one opened.
#include <algorithm>
#include <vector>

#include "dbg/usb_descriptors.h"
#include "dbg/windows_platform.h"

namespace {

// The device interface class a CMSIS-DAP v2 probe registers its bulk interface under (through
// its Microsoft OS descriptors, or the INF that binds WinUSB to it).
constexpr GUID GUID_CMSIS_DAP_V2 = {0xCDB3B5AD, 0x293B, 0x4663, {0xAA, 0x36, 0x1A, 0xAE, 0x46, 0x46, 0x37, 0x76}};
// Language of the string descriptors read: US English.
constexpr USHORT STRING_LANGUAGE = 0x0409;
// The largest string descriptor there is (bLength is one byte).
constexpr ULONG STRING_DESCRIPTOR_MAX = 255;
// The largest configuration descriptor there is (wTotalLength is 16 bits).
constexpr ULONG CONFIG_DESCRIPTOR_MAX = 0xFFFF;
constexpr size_t CONFIG_HEADER_SIZE = 9;
constexpr uint8_t USB_DT_INTERFACE_ASSOCIATION = 0x0B;
// A probe that accepts no packet for this long is gone; reads take the caller's time limit.
constexpr ULONG WRITE_TIMEOUT_MS = 5000;
// WinUSB takes a pipe timeout of 0 as no limit: the shortest it has stands in for none.
constexpr ULONG SHORTEST_READ_TIMEOUT_MS = 1;

// A WinUSB interface handle, freed when it goes out of scope.
struct winusb_handle_t {
  WINUSB_INTERFACE_HANDLE handle = nullptr;
  winusb_handle_t() = default;
  winusb_handle_t(const winusb_handle_t &) = delete;
  winusb_handle_t &operator=(const winusb_handle_t &) = delete;
  ~winusb_handle_t() { reset(); }
  void reset() {
    if (handle != nullptr) g_windows_api.WinUsb_Free(handle);
    handle = nullptr;
  }
};

// A device opened through WinUSB: its file, the interface WinUsb_Initialize gives (the first
// of the device's function) and, when the probe's interface is another of that function, the
// associated handle for it.
struct winusb_device_t {
  windows_handle_t file;
  winusb_handle_t first;
  winusb_handle_t associated;
  WINUSB_INTERFACE_HANDLE pipes = nullptr;  // the interface the pipes belong to
  UCHAR ep_out = 0;
  UCHAR ep_in = 0;
  ULONG read_timeout_ms = 0;  // the IN pipe's timeout in force; 0 when not set yet
  ~winusb_device_t() { reset(); }
  void reset() {
    pipes = nullptr;
    read_timeout_ms = 0;
    associated.reset();
    first.reset();
    file.reset();
  }
};
winusb_device_t g_bulk;

enum winusb_open_t { WINUSB_OPENED, WINUSB_FILE_FAILED, WINUSB_INITIALIZE_FAILED };

// Opens the device at path through WinUSB. WinUSB wants the file opened overlapped.
winusb_open_t open_winusb(const std::string &path, winusb_device_t &device, platform_error_t &err, DWORD &code) {
  device.file.handle = g_windows_api.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (!device.file.valid()) {
    code = GetLastError();
    err = windows_error(code);
    return WINUSB_FILE_FAILED;
  }
  if (!g_windows_api.WinUsb_Initialize(device.file.handle, &device.first.handle)) {
    code = GetLastError();
    err = windows_error(code);
    device.first.handle = nullptr;
    device.file.reset();
    return WINUSB_INITIALIZE_FAILED;
  }
  return WINUSB_OPENED;
}

// The interface number of a WinUSB handle (its default setting); -1 when it cannot be had.
int interface_number(WINUSB_INTERFACE_HANDLE handle) {
  USB_INTERFACE_DESCRIPTOR descriptor{};
  if (!g_windows_api.WinUsb_QueryInterfaceSettings(handle, 0, &descriptor)) return -1;
  return descriptor.bInterfaceNumber;
}

// The interface numbers a device handle reaches: the first interface of the function WinUSB is
// bound to, then its associated interfaces in order.
std::vector<int> reachable_interfaces(WINUSB_INTERFACE_HANDLE first) {
  std::vector<int> numbers;
  int number = interface_number(first);
  if (number >= 0) numbers.push_back(number);
  for (UCHAR index = 0; index < 0xFF; index++) {
    WINUSB_INTERFACE_HANDLE associated = nullptr;
    if (!g_windows_api.WinUsb_GetAssociatedInterface(first, index, &associated)) break;
    number = interface_number(associated);
    g_windows_api.WinUsb_Free(associated);
    if (number >= 0) numbers.push_back(number);
  }
  return numbers;
}

std::vector<uint8_t> get_descriptor(WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR index, USHORT language,
                                    ULONG size) {
  std::vector<uint8_t> buffer(size, 0);
  ULONG transferred = 0;
  if (!g_windows_api.WinUsb_GetDescriptor(handle, type, index, language, buffer.data(), size, &transferred))
    return {};
  buffer.resize(std::min(transferred, size));
  return buffer;
}

// The configuration as the device handle reaches it: the interfaces of other functions of a
// composite device (another driver's, or another CMSIS-DAP interface with a path of its own)
// are left out, so that each path yields the probe interface it can open and no other. What
// does not walk as a configuration is passed on unchanged for the transport to judge.
std::vector<uint8_t> reachable_configuration(const std::vector<uint8_t> &config, const std::vector<int> &numbers) {
  if (config.size() < CONFIG_HEADER_SIZE || config[1] != USB_DT_CONFIG) return config;
  size_t total = std::min<size_t>(config.size(), static_cast<size_t>(config[2] | (config[3] << 8)));
  std::vector<uint8_t> out(config.begin(), config.begin() + CONFIG_HEADER_SIZE);
  bool keep = true;  // descriptors before the first interface belong to the configuration
  uint8_t kept_interfaces = 0;
  for (size_t at = CONFIG_HEADER_SIZE; at < total;) {
    uint8_t length = config[at];
    if (length < 2 || at + length > total) return config;
    uint8_t type = config[at + 1];
    if (type == USB_DT_INTERFACE && length >= 9) {
      keep = std::find(numbers.begin(), numbers.end(), config[at + 2]) != numbers.end();
      if (keep && config[at + 3] == 0) kept_interfaces++;
    } else if (type == USB_DT_INTERFACE_ASSOCIATION) {
      keep = false;  // describes a function; the interfaces it groups follow it
    }
    if (keep) out.insert(out.end(), config.begin() + static_cast<ptrdiff_t>(at),
                         config.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  }
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = kept_interfaces;
  return out;
}

bool set_pipe_policy(UCHAR pipe, ULONG policy, ULONG value) {
  return g_windows_api.WinUsb_SetPipePolicy(g_bulk.pipes, pipe, policy, sizeof(value), &value);
}

bool set_pipe_flag(UCHAR pipe, ULONG policy, bool on) {
  UCHAR value = on ? TRUE : FALSE;
  return g_windows_api.WinUsb_SetPipePolicy(g_bulk.pipes, pipe, policy, sizeof(value), &value);
}

}  // namespace

bool platform_usb_list(std::vector<platform_usb_t> &out) {
  out.clear();
  std::vector<std::string> paths;
  if (!windows_interface_paths(GUID_CMSIS_DAP_V2, paths)) return false;

  for (const std::string &path : paths) {
    // WinUSB lets one program open a device at a time: one that another program holds cannot
    // be read and is left out, as is one that went away.
    winusb_device_t device;
    platform_error_t err;
    DWORD code = 0;
    if (open_winusb(path, device, err, code) != WINUSB_OPENED) continue;

    platform_usb_t item;
    item.path = path;
    item.device_descriptor =
        get_descriptor(device.first.handle, USB_DT_DEVICE, 0, 0, static_cast<ULONG>(USB_DEVICE_DESCRIPTOR_SIZE));
    std::vector<uint8_t> config = get_descriptor(device.first.handle, USB_DT_CONFIG, 0, 0, CONFIG_HEADER_SIZE);
    if (config.size() >= CONFIG_HEADER_SIZE) {
      ULONG total = static_cast<ULONG>(config[2] | (config[3] << 8));
      if (total > CONFIG_HEADER_SIZE)
        config = get_descriptor(device.first.handle, USB_DT_CONFIG, 0, 0, std::min(total, CONFIG_DESCRIPTOR_MAX));
    }
    item.config_descriptor = reachable_configuration(config, reachable_interfaces(device.first.handle));
    out.push_back(std::move(item));
  }
  return true;
}

bool platform_usb_read_strings(const std::string &path, const std::vector<uint8_t> &indices,
                               std::vector<std::optional<std::vector<uint8_t>>> &out, platform_error_t &err) {
  out.clear();
  winusb_device_t device;
  DWORD code = 0;
  if (open_winusb(path, device, err, code) != WINUSB_OPENED) return false;
  for (uint8_t index : indices) {
    std::vector<uint8_t> descriptor(STRING_DESCRIPTOR_MAX, 0);
    ULONG transferred = 0;
    if (!g_windows_api.WinUsb_GetDescriptor(device.first.handle, USB_DT_STRING, index, STRING_LANGUAGE,
                                            descriptor.data(), STRING_DESCRIPTOR_MAX, &transferred)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    descriptor.resize(std::min(transferred, STRING_DESCRIPTOR_MAX));
    out.emplace_back(std::move(descriptor));
  }
  return true;
}

platform_open_result_t platform_bulk_open(const std::string &path, int interface_number_wanted, int ep_out,
                                          int ep_in, platform_error_t &err) {
  platform_close();
  DWORD code = 0;
  winusb_open_t opened = open_winusb(path, g_bulk, err, code);
  if (opened != WINUSB_OPENED) {
    // Microsoft's WinUSB documentation: a device has one WinUSB owner at a time; a second open
    // of its file is refused with access denied (or a sharing violation).
    bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    g_bulk.reset();
    if (busy) return PLATFORM_OPEN_BUSY;
    return opened == WINUSB_INITIALIZE_FAILED ? PLATFORM_CLAIM_FAILED : PLATFORM_OPEN_FAILED;
  }
  if (interface_number(g_bulk.first.handle) == interface_number_wanted) {
    g_bulk.pipes = g_bulk.first.handle;
  } else {
    for (UCHAR index = 0; index < 0xFF && g_bulk.pipes == nullptr; index++) {
      WINUSB_INTERFACE_HANDLE associated = nullptr;
      if (!g_windows_api.WinUsb_GetAssociatedInterface(g_bulk.first.handle, index, &associated)) break;
      if (interface_number(associated) == interface_number_wanted) {
        g_bulk.associated.handle = associated;
        g_bulk.pipes = associated;
      } else {
        g_windows_api.WinUsb_Free(associated);
      }
    }
  }
  g_bulk.ep_out = static_cast<UCHAR>(ep_out);
  g_bulk.ep_in = static_cast<UCHAR>(ep_in);

  // Microsoft's documentation of the WinUSB pipe policies, each set to what it gives as the
  // default so that nothing depends on another program's settings:
  //  - SHORT_PACKET_TERMINATE off: a request of exactly a packet's size is not followed by a
  //    zero-length packet, which a probe would take for a command of its own;
  //  - IGNORE_SHORT_PACKETS off: a read ends with the answer's short packet;
  //  - RAW_IO off: reads go through WinUSB's queue, which takes any buffer length (raw I/O
  //    wants multiples of the packet size and is meant for streaming many reads at once);
  //  - PIPE_TRANSFER_TIMEOUT: a transfer not finished in time is cancelled and fails with
  //    ERROR_SEM_TIMEOUT; the IN pipe's is set for each read as its caller asks.
  bool ok = g_bulk.pipes != nullptr && set_pipe_flag(g_bulk.ep_out, SHORT_PACKET_TERMINATE, false) &&
            set_pipe_flag(g_bulk.ep_in, IGNORE_SHORT_PACKETS, false) && set_pipe_flag(g_bulk.ep_in, RAW_IO, false) &&
            set_pipe_policy(g_bulk.ep_out, PIPE_TRANSFER_TIMEOUT, WRITE_TIMEOUT_MS);
  if (!ok) {
    err = windows_error(g_bulk.pipes != nullptr ? GetLastError() : ERROR_NOT_FOUND);
    g_bulk.reset();
    return PLATFORM_CLAIM_FAILED;
  }
  return PLATFORM_OPEN_OK;
}

bool windows_usb_is_open() { return g_bulk.pipes != nullptr; }

int windows_usb_write(const uint8_t *data, int length) {
  if (length < 0) return -1;
  ULONG transferred = 0;
  if (!g_windows_api.WinUsb_WritePipe(g_bulk.pipes, g_bulk.ep_out, const_cast<PUCHAR>(data),
                                      static_cast<ULONG>(length), &transferred, nullptr))
    return -1;
  return static_cast<int>(transferred);
}

int windows_usb_read(uint8_t *data, int length, int timeout_ms) {
  if (length < 0) return -1;
  ULONG timeout = std::max<ULONG>(static_cast<ULONG>(std::max(timeout_ms, 0)), SHORTEST_READ_TIMEOUT_MS);
  if (timeout != g_bulk.read_timeout_ms) {
    if (!set_pipe_policy(g_bulk.ep_in, PIPE_TRANSFER_TIMEOUT, timeout)) return -1;
    g_bulk.read_timeout_ms = timeout;
  }
  ULONG transferred = 0;
  if (!g_windows_api.WinUsb_ReadPipe(g_bulk.pipes, g_bulk.ep_in, data, static_cast<ULONG>(length), &transferred,
                                     nullptr))
    return -1;
  return static_cast<int>(transferred);
}

void windows_usb_close() { g_bulk.reset(); }
