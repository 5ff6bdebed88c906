// What the image readers' fuzz targets share: run a reader on the bytes, and check that it ended
// the run with its error or came back with segments that are sorted, apart, non-empty and inside
// the 32-bit address space.
#pragma once

#include <cstdint>

#include "fuzz_harness.h"
#include "image.h"

using image_reader_t = void (*)(const uint8_t *data, size_t size, image_t &image);

inline void fuzz_image_reader(image_reader_t reader, image_format_t format, const uint8_t *data, size_t size) {
  image_t image;
  if (fuzz_run([&] { reader(data, size, image); })) {
    FUZZ_EXPECT(image.format == format);
    FUZZ_EXPECT(!image.segments.empty());
    uint64_t end = 0;
    bool first = true;
    for (const image_segment_t &s : image.segments) {
      FUZZ_EXPECT(!s.data.empty());
      FUZZ_EXPECT(first || s.address > end);
      first = false;
      end = static_cast<uint64_t>(s.address) + s.data.size();
      FUZZ_EXPECT(end <= 0x100000000ull);
    }
  }
  fuzz_reset_state();
}
