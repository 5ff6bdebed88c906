#include "dbg/hid_report_descriptor.h"

#include <array>

namespace {

// Item types and tags of the HID short item prefix (tag in bits 7:4, type in bits 3:2).
constexpr uint8_t ITEM_TYPE_MAIN = 0;
constexpr uint8_t ITEM_TYPE_GLOBAL = 1;
constexpr uint8_t ITEM_TYPE_LOCAL = 2;
constexpr uint8_t MAIN_INPUT = 0x8;
constexpr uint8_t MAIN_OUTPUT = 0x9;
constexpr uint8_t MAIN_COLLECTION = 0xA;
constexpr uint8_t MAIN_END_COLLECTION = 0xC;
constexpr uint8_t GLOBAL_USAGE_PAGE = 0x0;
constexpr uint8_t LOCAL_USAGE = 0x0;
constexpr uint32_t COLLECTION_APPLICATION = 0x01;
// Generic Desktop page and its Mouse, Keyboard and Keypad usages.
constexpr uint32_t PAGE_GENERIC_DESKTOP = 0x01;
constexpr uint32_t USAGE_MOUSE = 0x02;
constexpr uint32_t USAGE_KEYBOARD = 0x06;
constexpr uint32_t USAGE_KEYPAD = 0x07;
constexpr uint8_t GLOBAL_REPORT_SIZE = 0x7;
constexpr uint8_t GLOBAL_REPORT_ID = 0x8;
constexpr uint8_t GLOBAL_REPORT_COUNT = 0x9;
constexpr uint8_t GLOBAL_PUSH = 0xA;
constexpr uint8_t GLOBAL_POP = 0xB;
constexpr uint8_t LONG_ITEM_PREFIX = 0xFE;

// Deeper nesting than this is no real device's; it is treated as malformed.
constexpr int MAX_PUSH_DEPTH = 16;
// A report larger than this cannot be one of a USB HID interface.
constexpr uint64_t MAX_REPORT_BITS = uint64_t{1} << 31;

struct global_state_t {
  uint64_t report_size = 0;
  uint64_t report_count = 0;
  uint8_t report_id = 0;
  uint32_t usage_page = 0;
};

struct direction_t {
  std::array<uint64_t, 256> bits{};
  std::array<bool, 256> present{};
};

uint32_t item_value(std::span<const uint8_t> data) {
  uint32_t value = 0;
  for (size_t i = 0; i < data.size(); i++) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

// Adds one main item's fields to the report of the current ID; false when it grows too large.
bool add_fields(direction_t &dir, const global_state_t &g) {
  uint64_t bits = g.report_size * g.report_count;  // both below 2^32: no overflow
  uint64_t &sum = dir.bits[g.report_id];
  dir.present[g.report_id] = true;
  if (bits > MAX_REPORT_BITS || sum + bits > MAX_REPORT_BITS) return false;
  sum += bits;
  return true;
}

int32_t longest_report(const direction_t &dir) {
  uint64_t longest = 0;
  for (size_t id = 0; id < dir.bits.size(); id++) {
    if (!dir.present[id]) continue;
    uint64_t bytes = (dir.bits[id] + 7) / 8 + 1;  // the report-ID byte
    if (bytes > longest) longest = bytes;
  }
  return static_cast<int32_t>(longest);
}

}  // namespace

std::optional<hid_report_lengths_t> hid_report_lengths(std::span<const uint8_t> descriptor) {
  global_state_t state;
  std::array<global_state_t, MAX_PUSH_DEPTH> stack{};
  int depth = 0;
  direction_t input;
  direction_t output;
  // The first Usage since the last main item, its page in the upper 16 bits, and the
  // depth of nested collections.
  bool has_usage = false;
  uint32_t usage = 0;
  int collection_depth = 0;
  bool keyboard_or_mouse = false;

  size_t pos = 0;
  while (pos < descriptor.size()) {
    uint8_t prefix = descriptor[pos];
    if (prefix == LONG_ITEM_PREFIX) {
      // Long item: prefix, bDataSize, bLongItemTag, data. No long item tags are defined.
      if (descriptor.size() - pos < 3) return std::nullopt;
      size_t data_size = descriptor[pos + 1];
      if (descriptor.size() - pos - 3 < data_size) return std::nullopt;
      pos += 3 + data_size;
      continue;
    }

    size_t size = prefix & 3;
    if (size == 3) size = 4;
    if (descriptor.size() - pos - 1 < size) return std::nullopt;
    std::span<const uint8_t> data = descriptor.subspan(pos + 1, size);
    uint8_t type = (prefix >> 2) & 3;
    uint8_t tag = prefix >> 4;
    pos += 1 + size;

    if (type == ITEM_TYPE_MAIN) {
      if (tag == MAIN_INPUT && !add_fields(input, state)) return std::nullopt;
      if (tag == MAIN_OUTPUT && !add_fields(output, state)) return std::nullopt;
      if (tag == MAIN_COLLECTION) {
        if (collection_depth == 0 && item_value(data) == COLLECTION_APPLICATION && has_usage) {
          uint32_t page = usage >> 16;
          uint32_t id = usage & 0xFFFFu;
          keyboard_or_mouse = keyboard_or_mouse || (page == PAGE_GENERIC_DESKTOP &&
                                                    (id == USAGE_MOUSE || id == USAGE_KEYBOARD || id == USAGE_KEYPAD));
        }
        collection_depth++;
      }
      if (tag == MAIN_END_COLLECTION && collection_depth > 0) collection_depth--;
      has_usage = false;
    } else if (type == ITEM_TYPE_LOCAL) {
      // A 4-byte Usage carries its page; a shorter one takes the current Usage Page.
      if (tag == LOCAL_USAGE && !has_usage) {
        usage = size == 4 ? item_value(data) : state.usage_page << 16 | item_value(data);
        has_usage = true;
      }
    } else if (type == ITEM_TYPE_GLOBAL) {
      switch (tag) {
        case GLOBAL_USAGE_PAGE: state.usage_page = item_value(data); break;
        case GLOBAL_REPORT_SIZE: state.report_size = item_value(data); break;
        case GLOBAL_REPORT_COUNT: state.report_count = item_value(data); break;
        case GLOBAL_REPORT_ID: state.report_id = static_cast<uint8_t>(item_value(data)); break;
        case GLOBAL_PUSH:
          if (depth == MAX_PUSH_DEPTH) return std::nullopt;
          stack[depth++] = state;
          break;
        case GLOBAL_POP:
          if (depth == 0) return std::nullopt;
          state = stack[--depth];
          break;
        default: break;
      }
    }
  }

  return hid_report_lengths_t{longest_report(input), longest_report(output), keyboard_or_mouse};
}
