#include "image.h"

#include <algorithm>

#include "console.h"

namespace {

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

image_format_t image_detect(const uint8_t *data, size_t size) {
  if (size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') return IMAGE_ELF;
  // ':' and at least one hexadecimal digit, then nothing but digits up to the line's end.
  if (size >= 2 && data[0] == ':' && is_hex_digit(data[1])) {
    size_t i = 2;
    while (i < size && is_hex_digit(data[i])) i++;
    if (i == size || data[i] == '\n' || data[i] == '\r') return IMAGE_HEX;
  }
  return IMAGE_RAW;
}

void image_settle(image_t &image, const char *what) {
  std::vector<image_segment_t> &s = image.segments;
  std::stable_sort(s.begin(), s.end(),
                   [](const image_segment_t &a, const image_segment_t &b) { return a.address < b.address; });
  std::vector<image_segment_t> settled;
  for (image_segment_t &segment : s) {
    if (segment.data.empty()) continue;
    if (!settled.empty()) {
      image_segment_t &last = settled.back();
      uint64_t last_end = static_cast<uint64_t>(last.address) + last.data.size();
      if (segment.address < last_end)
        error_exit("%s at 0x%08x and 0x%08x overlap", what, last.address, segment.address);
      if (segment.address == last_end) {
        last.data.insert(last.data.end(), segment.data.begin(), segment.data.end());
        continue;
      }
    }
    settled.push_back(std::move(segment));
  }
  s = std::move(settled);
}

const char *image_format_name(image_format_t format) {
  switch (format) {
    case IMAGE_ELF: return "ELF";
    case IMAGE_HEX: return "Intel HEX";
    default: return "raw";
  }
}
