/*
 * Turns raw USB descriptor bytes into structs and string data into UTF-16 units, keeping no state
 * between calls. The configuration walk fills a list of interface settings, and the two interface
 * checks work on entries of that list. Descriptor strings and UTF-8 text both end as UTF-16 units,
 * so names from either source have the same form.
 */
#include "dbg/usb_descriptors.h"

namespace {

constexpr size_t CONFIG_HEADER_SIZE = 9;
constexpr size_t INTERFACE_DESCRIPTOR_SIZE = 9;
constexpr size_t ENDPOINT_DESCRIPTOR_SIZE = 7;
constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

// Little-endian: bytes 0x34 0x12 give 0x1234. The span does not check its index, so callers make
// sure that offset + 1 is inside it.
uint16_t get_u16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace

std::optional<usb_device_info_t> usb_parse_device_descriptor(std::span<const uint8_t> descriptor) {
  if (descriptor.size() < USB_DEVICE_DESCRIPTOR_SIZE) return std::nullopt;
  return usb_device_info_t{get_u16(descriptor, 8), get_u16(descriptor, 10), descriptor[14],
                           descriptor[15], descriptor[16]};
}

usb_config_status_t usb_parse_config_descriptor(std::span<const uint8_t> descriptor,
                                                std::vector<usb_interface_t> &interfaces) {
  interfaces.clear();
  if (descriptor.size() < CONFIG_HEADER_SIZE) return USB_CONFIG_INCOMPLETE;
  // Checked before the total length, so that wrong bytes are reported as invalid and not as a
  // descriptor that needs more data.
  if (descriptor[0] < CONFIG_HEADER_SIZE || descriptor[1] != USB_DT_CONFIG) return USB_CONFIG_INVALID;
  size_t total = get_u16(descriptor, 2);
  if (total < descriptor[0]) return USB_CONFIG_INVALID;
  if (descriptor.size() < total) return USB_CONFIG_INCOMPLETE;

  // Starts after the header's own bLength, so a header longer than 9 bytes is skipped whole.
  size_t pos = descriptor[0];
  while (pos < total) {
    if (total - pos < 2) return USB_CONFIG_INVALID;
    size_t length = descriptor[pos];
    uint8_t type = descriptor[pos + 1];
    // A length of 0 would keep the walk in place forever. With 7 bytes left, a length of 7 fits
    // and 8 is invalid. Interfaces collected before a failure stay in the list.
    if (length < 2 || length > total - pos) return USB_CONFIG_INVALID;
    std::span<const uint8_t> d = descriptor.subspan(pos, length);

    if (type == USB_DT_INTERFACE) {
      if (length < INTERFACE_DESCRIPTOR_SIZE) return USB_CONFIG_INVALID;
      interfaces.push_back(usb_interface_t{d[2], d[3], d[5], d[6], d[7], d[8], {}});
    } else if (type == USB_DT_ENDPOINT) {
      // An endpoint belongs to the interface descriptor before it; one before any is malformed.
      if (length < ENDPOINT_DESCRIPTOR_SIZE || interfaces.empty()) return USB_CONFIG_INVALID;
      interfaces.back().endpoints.push_back(usb_endpoint_t{d[2], d[3], get_u16(d, 4)});
    }
    pos += length;
  }
  return USB_CONFIG_OK;
}

static bool is_bulk(const usb_endpoint_t &ep) {
  return (ep.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK;
}

bool usb_is_vendor_bulk_interface(const usb_interface_t &interface) {
  if (interface.interface_class != USB_CLASS_VENDOR_SPECIFIC || interface.alternate != 0) return false;
  for (const usb_endpoint_t &ep : interface.endpoints) {
    if (is_bulk(ep)) return true;
  }
  return false;
}

bool usb_cmsis_dap_endpoints(const usb_interface_t &interface, usb_endpoint_t &out, usb_endpoint_t &in) {
  // Endpoints after the second are ignored, and out and in are written only on success.
  if (interface.endpoints.size() < 2) return false;
  const usb_endpoint_t &first = interface.endpoints[0];
  const usb_endpoint_t &second = interface.endpoints[1];
  if (!is_bulk(first) || (first.address & USB_ENDPOINT_DIR_IN) != 0) return false;
  if (!is_bulk(second) || (second.address & USB_ENDPOINT_DIR_IN) == 0) return false;
  out = first;
  in = second;
  return true;
}

bool usb_string_descriptor_units(std::span<const uint8_t> descriptor, std::u16string &units) {
  units.clear();
  // The span's size decides, not the bLength byte; two bytes alone give an empty string and true.
  if (descriptor.size() < 2 || descriptor.size() % 2 != 0) return false;
  for (size_t i = 2; i < descriptor.size(); i += 2) units.push_back(static_cast<char16_t>(get_u16(descriptor, i)));
  return true;
}

std::u16string usb_utf8_to_utf16(std::string_view text) {
  std::u16string units;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(i);
    size_t extra;
    uint32_t cp;
    uint32_t min;
    if (lead < 0x80) {
      extra = 0, cp = lead, min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1Fu, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0Fu, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07u, min = 0x10000;
    } else {
      units.push_back(REPLACEMENT_CHARACTER);
      i++;
      continue;
    }

    // Strictly greater, because the lead byte counts too: a lead needing 2 more bytes fails when
    // only 2 remain.
    bool valid = text.size() - i > extra;
    for (size_t k = 1; valid && k <= extra; k++) {
      if ((byte(i + k) & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past Unicode's end and lone
    // surrogates.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      units.push_back(REPLACEMENT_CHARACTER);
      // Only the lead is consumed, so E2 82 41 gives two replacements and then 'A'.
      i++;
      continue;
    }

    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += 1 + extra;
  }
  return units;
}
