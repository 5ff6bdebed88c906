// The Intel HEX reader on any bytes: it ends the run with its error or comes back with segments that
// are sorted, apart, non-empty and inside the 32-bit address space.
#include <cstdint>

#include "fuzz_harness.h"
#include "image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  image_t image;
  bool done = fuzz_run([&] { image_read_hex(data, size, image); });
  if (done) {
    FUZZ_EXPECT(image.format == IMAGE_HEX);
    FUZZ_EXPECT(!image.segments.empty());
    uint64_t end = 0;
    for (const image_segment_t &s : image.segments) {
      FUZZ_EXPECT(!s.data.empty());
      FUZZ_EXPECT(s.address >= end && (end == 0 || s.address > end));
      end = static_cast<uint64_t>(s.address) + s.data.size();
      FUZZ_EXPECT(end <= 0x100000000ull);
    }
  }
  fuzz_reset_state();
  return 0;
}
