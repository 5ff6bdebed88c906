// The platform interface: time and the USB operations under the transport.
//
// Two implementations exist and one is chosen when linking: the Linux one (src/platform/,
// src/dbg/linux_*.cpp) and the virtual bench (sim/). The transport rules that decide what
// counts as a probe, the size checks, the merging of HID and bulk rows, the framing and the
// echo check live above this interface, in src/dbg/dbg.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- Time ------------------------------------------------------------------------------

// Monotonic clock in microseconds (virtual on the bench). sleep_ms() is declared in console.h.
uint64_t platform_time_us();

// ---- Discovery ---------------------------------------------------------------------------

// Why a device could not be used.
struct platform_error_t {
  bool permission = false;  // the system refused access (EACCES/EPERM, LIBUSB_ERROR_ACCESS)
  std::string reason;       // the system's own description of the failure
};

// A USB string as the device holds it: UTF-16 code units, or nothing when the device has no
// such string (index 0, no such attribute).
using platform_string_t = std::optional<std::u16string>;

// One HID interface (a hidraw node on Linux). Strings, ids and report lengths come from the
// device without opening it.
struct platform_hid_t {
  std::string path;
  platform_string_t manufacturer;
  platform_string_t product;
  platform_string_t serial;
  int32_t vid = 0;
  int32_t pid = 0;
  int32_t input_report_length = 0;   // bytes, the report-ID byte included
  int32_t output_report_length = 0;  // bytes, the report-ID byte included
};

// Lists the HID interfaces. False when the system cannot enumerate them at all.
bool platform_hid_list(std::vector<platform_hid_t> &out);

// One USB device, with its descriptors as raw bytes, read without opening the device.
struct platform_usb_t {
  std::string path;                         // identifies the device for the calls below
  std::vector<uint8_t> device_descriptor;   // 18 bytes
  std::vector<uint8_t> config_descriptor;   // the active configuration, wTotalLength bytes
  // Interface strings that can be read without opening the device (sysfs on Linux), by
  // interface number; used only to name a probe that could not be opened.
  std::vector<std::pair<int, std::string>> interface_names;
};

// Lists the USB devices. False when the system has USB but cannot list its devices; a machine
// without USB yields true and an empty list.
bool platform_usb_list(std::vector<platform_usb_t> &out);

// Opens the device at path and reads the string descriptors at the given indices (language
// 0x0409). Each result is the raw descriptor (bLength, bDescriptorType, UTF-16LE units), or
// nothing when reading that one failed. False, with err filled, when the device cannot be opened.
bool platform_usb_read_strings(const std::string &path, const std::vector<uint8_t> &indices,
                               std::vector<std::optional<std::vector<uint8_t>>> &out,
                               platform_error_t &err);

// ---- Exchange ----------------------------------------------------------------------------

enum platform_open_result_t {
  PLATFORM_OPEN_OK,
  PLATFORM_OPEN_FAILED,       // the device node or device could not be opened
  PLATFORM_CLAIM_FAILED,      // bulk: the interface could not be claimed
  PLATFORM_OPEN_BUSY,         // another program holds the probe (HID node locked, interface claimed)
};

// Opens a HID interface for exchanges and holds it for this process alone: a node that another
// program holds opens with PLATFORM_OPEN_BUSY and is left to that program. Without hold the node
// is only opened (discovery learns that it can be), and a holder is neither asked nor disturbed.
platform_open_result_t platform_hid_open(const std::string &path, platform_error_t &err, bool hold = true);

// Opens a USB device and claims the given interface for bulk exchanges on its endpoints.
platform_open_result_t platform_bulk_open(const std::string &path, int interface_number,
                                          int ep_out, int ep_in, platform_error_t &err);

// Writes one packet. HID: data is the report ID byte (0) followed by the report. Bulk: one
// bulk OUT transfer. Returns the bytes written, or -1 on failure.
int platform_write(const uint8_t *data, int length);

// Reads one packet, waiting at most timeout_ms. HID: one input report without its report-ID
// byte. Bulk: one bulk IN transfer of at most length bytes. Returns the bytes read, or -1 on
// failure or when the time ran out.
int platform_read(uint8_t *data, int length, int timeout_ms);

// Releases the interface (bulk) and closes the device.
void platform_close();
