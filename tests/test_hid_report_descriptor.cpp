// Report lengths and top-level usages from HID report descriptors shaped like those of real devices.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbg/hid_report_descriptor.h"

namespace {

// A CMSIS-DAP v1 vendor collection without report IDs: count reports of 8-bit fields each way.
std::vector<uint8_t> vendor_descriptor(uint8_t count_lo, uint8_t count_hi) {
  return {
      0x06, 0x00, 0xFF,              // Usage Page (Vendor 0xFF00)
      0x09, 0x01,                    // Usage (1)
      0xA1, 0x01,                    // Collection (Application)
      0x15, 0x00,                    //   Logical Minimum (0)
      0x26, 0xFF, 0x00,              //   Logical Maximum (255)
      0x75, 0x08,                    //   Report Size (8)
      0x96, count_lo, count_hi,      //   Report Count (16-bit)
      0x09, 0x01,                    //   Usage (1)
      0x81, 0x02,                    //   Input (Data, Var, Abs)
      0x96, count_lo, count_hi,      //   Report Count (16-bit)
      0x09, 0x01,                    //   Usage (1)
      0x91, 0x02,                    //   Output (Data, Var, Abs)
      0x95, 0x01,                    //   Report Count (1)
      0x09, 0x01,                    //   Usage (1)
      0xB1, 0x02,                    //   Feature (Data, Var, Abs): counted in neither direction
      0xC0,                          // End Collection
  };
}

// A keyboard (report ID 1: modifiers, reserved byte, six keys; LED output of 5 bits + 3 padding)
// and a consumer control (report ID 2: one 16-bit usage) in one interface.
const std::vector<uint8_t> keyboard_with_ids = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,  // Generic Desktop, Keyboard, Collection (Application)
    0x85, 0x01,                          //   Report ID (1)
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,  //   Keyboard page, modifiers
    0x15, 0x00, 0x25, 0x01,              //   Logical 0..1
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //   8 x 1 bit Input
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,  //   1 x 8 bit Input (constant)
    0x95, 0x05, 0x75, 0x01,              //   5 x 1 bit
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05,  //   LED page
    0x91, 0x02,                          //   Output
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,  //   1 x 3 bit Output (padding)
    0x95, 0x06, 0x75, 0x08,              //   6 x 8 bit
    0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
    0x81, 0x00,                          //   Input (keys)
    0xC0,                                // End Collection
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,  // Consumer, Consumer Control, Collection (Application)
    0x85, 0x02,                          //   Report ID (2)
    0x19, 0x00, 0x2A, 0x3C, 0x02,        //   Usages 0..0x23C
    0x15, 0x00, 0x26, 0x3C, 0x02,        //   Logical 0..0x23C
    0x95, 0x01, 0x75, 0x10, 0x81, 0x00,  //   1 x 16 bit Input
    0xC0,                                // End Collection
};

// Push saves Report Size 8 and Count 64; the changes after it are undone by Pop. A long item
// (vendor-defined tag 0x10, two data bytes) sits in between and is skipped whole.
const std::vector<uint8_t> push_pop_long_item = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x75, 0x08, 0x95, 0x40,  // Report Size (8), Report Count (64)
    0xA4,                    // Push
    0x75, 0x01, 0x95, 0x03,  // Report Size (1), Report Count (3)
    0xFE, 0x02, 0x10, 0x81, 0x02,  // long item whose data would read as an Input item
    0xB4,                    // Pop
    0x81, 0x02,              // Input: 64 bytes
    0x91, 0x02,              // Output: 64 bytes
    0xC0,
};

// A mouse: three 1-bit buttons and 5 bits of padding, then X and Y: 3 bytes in, nothing out.
const std::vector<uint8_t> mouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02,  // 3 x 1 bit
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,  // 5 bit padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
    0x75, 0x08, 0x95, 0x02, 0x81, 0x06,  // X, Y
    0xC0, 0xC0,
};

struct lengths_case {
  const char *name;
  std::vector<uint8_t> descriptor;
  std::optional<hid_report_lengths_t> expected;
};

std::vector<lengths_case> lengths_cases() {
  std::vector<uint8_t> truncated = vendor_descriptor(0x40, 0x00);
  truncated.resize(11);  // cut inside the two data bytes of Logical Maximum
  std::vector<uint8_t> truncated_long = {0x06, 0x00, 0xFF, 0xFE, 0x04, 0x10, 0x01};
  std::vector<uint8_t> pop_without_push = {0x75, 0x08, 0xB4, 0x95, 0x40, 0x81, 0x02};
  return {
      {"vendor_64", vendor_descriptor(0x40, 0x00), hid_report_lengths_t{65, 65}},
      {"vendor_512", vendor_descriptor(0x00, 0x02), hid_report_lengths_t{513, 513}},
      {"vendor_1024", vendor_descriptor(0x00, 0x04), hid_report_lengths_t{1025, 1025}},
      {"report_ids_take_the_longest", keyboard_with_ids, hid_report_lengths_t{9, 2, true}},
      {"push_pop_and_long_item", push_pop_long_item, hid_report_lengths_t{65, 65}},
      {"bits_round_up_no_output", mouse, hid_report_lengths_t{4, 0, true}},
      // A 4-byte Usage names its own page: Generic Desktop Keyboard under a vendor Usage Page.
      {"extended_usage_keyboard", {0x06, 0x00, 0xFF, 0x0B, 0x06, 0x00, 0x01, 0x00, 0xA1, 0x01, 0xC0},
       hid_report_lengths_t{0, 0, true}},
      // A keyboard usage inside a vendor application collection is not a keyboard interface.
      {"nested_keyboard_in_vendor_collection",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0, 0xC0},
       hid_report_lengths_t{0, 0, false}},
      {"empty", {}, hid_report_lengths_t{0, 0}},
      {"truncated_short_item", truncated, std::nullopt},
      {"truncated_long_item", truncated_long, std::nullopt},
      {"pop_without_push", pop_without_push, std::nullopt},
  };
}

class HidReportLengths : public testing::TestWithParam<lengths_case> {};

TEST_P(HidReportLengths, MatchesTheReportsOfTheDescriptor) {
  const lengths_case &c = GetParam();
  // An exactly sized copy: a read past the end is caught by the address sanitizer.
  std::vector<uint8_t> bytes(c.descriptor.begin(), c.descriptor.end());
  std::optional<hid_report_lengths_t> got = hid_report_lengths(bytes);
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    EXPECT_EQ(got->input_length, c.expected->input_length);
    EXPECT_EQ(got->output_length, c.expected->output_length);
    EXPECT_EQ(got->keyboard_or_mouse, c.expected->keyboard_or_mouse);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HidReportLengths, testing::ValuesIn(lengths_cases()),
                         [](const testing::TestParamInfo<lengths_case> &p) { return std::string(p.param.name); });

TEST(HidReportLengths, RefusesAReportTooLargeToCount) {
  // Report Size and Count of 2^32 - 1 each: the product must not wrap into a small length.
  std::vector<uint8_t> huge = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02};
  EXPECT_FALSE(hid_report_lengths(huge).has_value());
}

}  // namespace
