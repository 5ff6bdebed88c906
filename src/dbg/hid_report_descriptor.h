// Report lengths of a HID device, worked out from its report descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The largest input and output report of a HID interface in bytes, the report-ID byte
// included (a device without report IDs is counted with one byte as well, as if its reports
// carried ID 0). A direction without any report has length 0.
struct hid_report_lengths_t {
  int32_t input_length;
  int32_t output_length;
  // A top-level application collection is a keyboard, keypad or mouse (Generic Desktop page):
  // an interface the system keeps for its own input, never a probe's.
  bool keyboard_or_mouse = false;
};

// Walks the items of a report descriptor (short and long items; the global Report Size,
// Report Count and Report ID with Push and Pop; the main Input and Output items) and sums the
// bits of every report per ID and direction; the Usage Page, Usage and Collection items tell
// the top-level collections' usages. Nothing when the descriptor is malformed: an item
// that runs past the end, a Pop without a Push, or a report too large to count.
std::optional<hid_report_lengths_t> hid_report_lengths(std::span<const uint8_t> descriptor);
