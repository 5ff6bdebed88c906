// The HID report-descriptor parser that gives a hidraw node its report lengths.
#include <cstdint>
#include <optional>
#include <span>

#include "dbg/hid_report_descriptor.h"
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::optional<hid_report_lengths_t> lengths = hid_report_lengths(std::span<const uint8_t>(data, size));
  if (lengths) {
    FUZZ_EXPECT(lengths->input_length >= 0);
    FUZZ_EXPECT(lengths->output_length >= 0);
  }
  return 0;
}
