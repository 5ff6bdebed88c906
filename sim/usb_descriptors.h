// The USB descriptors of a virtual probe, built from its configuration as a real probe's
// firmware would present them: device, configuration (a vendor bulk interface for CMSIS-DAP v2
// and/or a HID interface for v1), HID report and string descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"

namespace sim {

// String descriptor indices the virtual probes use (0 in a descriptor when the string is absent).
enum : uint8_t {
  USB_STRING_MANUFACTURER = 1,
  USB_STRING_PRODUCT = 2,
  USB_STRING_SERIAL = 3,
  USB_STRING_INTERFACE = 4,
};

// Endpoint addresses. The vendor interface comes first (interface 0), the HID one after it.
enum : uint8_t {
  USB_EP_BULK_OUT = 0x01,
  USB_EP_BULK_IN = 0x81,
  USB_EP_HID_OUT = 0x02,
  USB_EP_HID_IN = 0x82,
};

// The 18-byte device descriptor (or the configuration's override, as given).
std::vector<uint8_t> usb_device_descriptor(const probe_config &config);
// The whole configuration descriptor, wTotalLength bytes (or the override, as given).
std::vector<uint8_t> usb_config_descriptor(const probe_config &config);
// The HID report descriptor: one vendor-defined input and one output report, no report ID.
std::vector<uint8_t> usb_hid_report_descriptor(const probe_config &config);
// HID report lengths as the transport counts them: the report-ID byte included.
int usb_hid_input_report_length(const probe_config &config);
int usb_hid_output_report_length(const probe_config &config);
// String descriptor at index (0: the language table), or nothing when the device has none.
std::optional<std::vector<uint8_t>> usb_string_descriptor(const probe_config &config, uint8_t index);

// The vendor-specific interface with a bulk OUT and a bulk IN endpoint, as a configuration
// descriptor describes it.
struct usb_bulk_interface {
  int number = 0;
  uint8_t string_index = 0;
  int ep_out = 0;
  int ep_in = 0;
  int out_packet_size = 0;
  int in_packet_size = 0;
};
std::optional<usb_bulk_interface> usb_find_bulk_interface(const std::vector<uint8_t> &config_descriptor);

// UTF-16 to UTF-8, as sysfs shows interface strings.
std::string utf16_to_utf8(const std::u16string &text);

}  // namespace sim
