/*
 * Builds a probe's USB descriptors as byte vectors, low byte first, and reads a configuration
 * descriptor back to find its bulk interface. A device or configuration override that isn't empty
 * is returned unchanged, so the other settings then have no effect on that descriptor. The
 * configuration descriptor takes its HID report length from the report descriptor builder, and
 * both share their report sizes with the length functions, so host and device agree. Nothing is
 * cached: each call works from the configuration it is given.
 */
#include "usb_descriptors.h"

#include <algorithm>

namespace sim {

namespace {

enum : uint8_t {
  DESC_DEVICE = 1,
  DESC_CONFIGURATION = 2,
  DESC_STRING = 3,
  DESC_INTERFACE = 4,
  DESC_ENDPOINT = 5,
  DESC_HID = 0x21,
  DESC_HID_REPORT = 0x22,
};

enum : uint8_t { EP_INTERRUPT = 3, EP_BULK = 2 };

// A string descriptor holds at most 126 UTF-16 units (bLength is one byte).
constexpr size_t MAX_STRING_UNITS = 126;

void put_u16(std::vector<uint8_t> &out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_endpoint(std::vector<uint8_t> &out, uint8_t address, uint8_t attributes, int packet_size,
                  uint8_t interval) {
  out.insert(out.end(), {7, DESC_ENDPOINT, address, attributes});
  put_u16(out, static_cast<uint32_t>(packet_size));
  out.push_back(interval);
}

// The caller must have checked that offset + 1 lies inside the vector. Bytes 0x00, 0x02 give
// 0x0200.
uint16_t get_u16(const std::vector<uint8_t> &d, size_t offset) {
  return static_cast<uint16_t>(d[offset] | (d[offset + 1] << 8));
}

// An override includes the report-ID byte, which the descriptor's count leaves out: 65 gives 64.
// Zero means no override and takes the packet size; a negative result becomes 0.
int report_count(int length_override, int packet_size) {
  return std::max(0, length_override ? length_override - 1 : packet_size);
}

void put_report_count(std::vector<uint8_t> &out, int count) {
  out.push_back(0x96);  // Report Count, 2-byte value
  put_u16(out, static_cast<uint32_t>(count));
}

}  // namespace

std::vector<uint8_t> usb_device_descriptor(const probe_config &config) {
  if (!config.device_descriptor.empty()) return config.device_descriptor;
  std::vector<uint8_t> d = {18, DESC_DEVICE};
  put_u16(d, 0x0200);                 // bcdUSB
  d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class per interface, EP0 of 64 bytes
  put_u16(d, config.vid);
  put_u16(d, config.pid);
  put_u16(d, 0x0100);  // bcdDevice
  // An index is given whenever the string is set, even to empty text; usb_string_descriptor
  // answers for the same indices.
  d.push_back(config.manufacturer ? USB_STRING_MANUFACTURER : 0);
  d.push_back(config.product ? USB_STRING_PRODUCT : 0);
  d.push_back(config.serial ? USB_STRING_SERIAL : 0);
  d.push_back(1);  // bNumConfigurations
  return d;
}

std::vector<uint8_t> usb_config_descriptor(const probe_config &config) {
  if (!config.config_descriptor.empty()) return config.config_descriptor;
  // The body comes first because the header needs its size and the number of interfaces.
  std::vector<uint8_t> body;
  uint8_t interfaces = 0;
  if (config.bulk) {
    // Class 0xFF is what usb_find_bulk_interface looks for.
    body.insert(body.end(), {9, DESC_INTERFACE, interfaces, 0, 2, 0xFF, 0x00, 0x00,
                             static_cast<uint8_t>(config.interface_string ? USB_STRING_INTERFACE : 0)});
    put_endpoint(body, USB_EP_BULK_OUT, EP_BULK, config.packet_size, 0);
    put_endpoint(body, USB_EP_BULK_IN, EP_BULK, config.packet_size, 0);
    interfaces++;
  }
  if (config.hid) {
    // Without the bulk interface this one gets number 0, as interface numbers must run from 0
    // without gaps.
    body.insert(body.end(), {9, DESC_INTERFACE, interfaces, 0, 2, 0x03, 0x00, 0x00, 0});
    body.insert(body.end(), {9, DESC_HID, 0x11, 0x01, 0x00, 1, DESC_HID_REPORT});
    // The host asks for this many bytes of report descriptor, so the size is measured on the real
    // one.
    put_u16(body, static_cast<uint32_t>(usb_hid_report_descriptor(config).size()));
    put_endpoint(body, USB_EP_HID_IN, EP_INTERRUPT, config.packet_size, 1);
    put_endpoint(body, USB_EP_HID_OUT, EP_INTERRUPT, config.packet_size, 1);
    interfaces++;
  }
  std::vector<uint8_t> d = {9, DESC_CONFIGURATION};
  // The total includes this 9-byte header. Bulk alone gives 9 + 9 + 7 + 7 = 32; with HID, another
  // 9 + 9 + 7 + 7 makes 64.
  put_u16(d, static_cast<uint32_t>(9 + body.size()));
  d.insert(d.end(), {interfaces, 1, 0, 0x80, 50});  // configuration 1, bus powered, 100 mA
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

std::vector<uint8_t> usb_hid_report_descriptor(const probe_config &config) {
  std::vector<uint8_t> d = {
      0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8 bits)
  };
  put_report_count(d, report_count(config.hid_input_report_length, config.packet_size));
  d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});  // Usage (1), Input (Data, Variable, Absolute)
  put_report_count(d, report_count(config.hid_output_report_length, config.packet_size));
  d.insert(d.end(), {0x09, 0x01, 0x91, 0x02});  // Usage (1), Output (Data, Variable, Absolute)
  d.push_back(0xC0);                            // End Collection
  return d;
}

// Adds back the report-ID byte that report_count removed: a packet size of 64 without an override
// gives 65, and so does an override of 65.
int usb_hid_input_report_length(const probe_config &config) {
  return report_count(config.hid_input_report_length, config.packet_size) + 1;
}

int usb_hid_output_report_length(const probe_config &config) {
  return report_count(config.hid_output_report_length, config.packet_size) + 1;
}

std::optional<std::vector<uint8_t>> usb_string_descriptor(const probe_config &config, uint8_t index) {
  const std::optional<std::u16string> *text = nullptr;
  switch (index) {
    case 0:
      return std::vector<uint8_t>{4, DESC_STRING, 0x09, 0x04};  // English (United States)
    case USB_STRING_MANUFACTURER: text = &config.manufacturer; break;
    case USB_STRING_PRODUCT: text = &config.product; break;
    case USB_STRING_SERIAL: text = &config.serial; break;
    // Only the bulk interface refers to this string, so without that interface the index has no
    // answer.
    case USB_STRING_INTERFACE: text = config.bulk ? &config.interface_string : nullptr; break;
    default: break;
  }
  // A null pointer means an index with no string behind it; an empty optional means a string that
  // isn't configured.
  if (!text || !*text) return std::nullopt;
  // The cap keeps the length byte in range: 2 + 2 * 126 = 254. Longer text is cut.
  size_t units = std::min((*text)->size(), MAX_STRING_UNITS);
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * units), DESC_STRING};
  for (size_t i = 0; i < units; i++) put_u16(d, (**text)[i]);
  return d;
}

// Walks the descriptors by their length bytes, collecting endpoints for the interface last seen.
// The result stays empty unless one vendor interface has bulk endpoints in both directions.
std::optional<usb_bulk_interface> usb_find_bulk_interface(const std::vector<uint8_t> &d) {
  std::optional<usb_bulk_interface> found;
  usb_bulk_interface current;
  bool in_vendor = false;
  // A length below 2 ends the walk; a zero would otherwise keep it at the same position forever.
  for (size_t pos = 0; pos + 2 <= d.size() && d[pos] >= 2; pos += d[pos]) {
    size_t len = d[pos];
    if (pos + len > d.size()) break;
    if (d[pos + 1] == DESC_INTERFACE && len >= 9) {
      // The first complete interface wins. Until the next interface descriptor arrives, its later
      // bulk endpoints can still update the result.
      if (found) break;
      in_vendor = d[pos + 5] == 0xFF;
      current = usb_bulk_interface{};
      current.number = d[pos + 2];
      current.string_index = d[pos + 8];
    } else if (d[pos + 1] == DESC_ENDPOINT && len >= 7 && in_vendor && (d[pos + 3] & 3) == EP_BULK) {
      // Bit 7 of the address is the direction: 0x81 is IN, 0x01 is OUT.
      if (d[pos + 2] & 0x80) {
        current.ep_in = d[pos + 2];
        current.in_packet_size = get_u16(d, pos + 4);
      } else {
        current.ep_out = d[pos + 2];
        current.out_packet_size = get_u16(d, pos + 4);
      }
      if (current.ep_in && current.ep_out) found = current;
    }
  }
  return found;
}

std::string utf16_to_utf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one forms a single code point, and the extra increment of
    // i consumes the second unit. D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    // The value picks one to four bytes, each byte after the first carrying six bits: 0xE9 becomes
    // C3 A9, and 0x1F600 becomes F0 9F 98 80.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace sim
