// Standard USB descriptors as raw bytes: the device descriptor, the configuration walk and
// string descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr size_t USB_DEVICE_DESCRIPTOR_SIZE = 18;
constexpr uint8_t USB_CLASS_VENDOR_SPECIFIC = 0xFF;
constexpr uint8_t USB_ENDPOINT_DIR_IN = 0x80;
constexpr uint8_t USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr uint8_t USB_ENDPOINT_TYPE_BULK = 0x02;

// The fields of a device descriptor that name the device.
struct usb_device_info_t {
  uint16_t vid;
  uint16_t pid;
  uint8_t i_manufacturer;
  uint8_t i_product;
  uint8_t i_serial;
};

// Nothing when fewer than 18 bytes are given.
std::optional<usb_device_info_t> usb_parse_device_descriptor(std::span<const uint8_t> descriptor);

struct usb_endpoint_t {
  uint8_t address;     // bit 7 set: IN
  uint8_t attributes;  // transfer type in bits 1:0
  uint16_t max_packet_size;
};

// One interface descriptor (one alternate setting) with its endpoints in descriptor order.
struct usb_interface_t {
  uint8_t number;
  uint8_t alternate;
  uint8_t interface_class;
  uint8_t interface_subclass;
  uint8_t interface_protocol;
  uint8_t i_interface;
  std::vector<usb_endpoint_t> endpoints;
};

enum usb_config_status_t {
  USB_CONFIG_OK,
  USB_CONFIG_INCOMPLETE,  // fewer bytes than the header or its wTotalLength
  USB_CONFIG_INVALID,     // not a configuration descriptor, or a descriptor in it is malformed
};

// Walks a configuration descriptor and its wTotalLength bytes of interface, endpoint and other
// descriptors, collecting every interface with its endpoints. Never reads past the given bytes.
usb_config_status_t usb_parse_config_descriptor(std::span<const uint8_t> descriptor,
                                                std::vector<usb_interface_t> &interfaces);

// A vendor-specific interface (default alternate setting) with at least one bulk endpoint:
// the kind a CMSIS-DAP v2 interface is.
bool usb_is_vendor_bulk_interface(const usb_interface_t &interface);

// The endpoints of a CMSIS-DAP v2 interface: the first two must be a bulk OUT followed by a
// bulk IN. False otherwise.
bool usb_cmsis_dap_endpoints(const usb_interface_t &interface, usb_endpoint_t &out, usb_endpoint_t &in);

// The UTF-16 units of a string descriptor as transferred (bLength, bDescriptorType, units).
// False when the transferred length is below 2 or odd.
bool usb_string_descriptor_units(std::span<const uint8_t> descriptor, std::u16string &units);

// UTF-8 text (as the kernel presents USB strings) back to UTF-16 units. Every byte that does
// not start a valid sequence becomes one unit of its own, U+FFFD.
std::u16string usb_utf8_to_utf16(std::string_view text);
