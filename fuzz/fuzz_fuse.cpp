// The fuse command language against a driver of four sections kept in memory.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "target.h"

namespace {

// Sections of 1, 4, 16 and the largest a section may be; section 4 does not exist.
constexpr int SECTION_SIZES[] = {1, 4, 16, TARGET_FUSE_SECTION_SIZE};
// Rebuilt for each input, so writes made by one input cannot affect the next.
std::vector<std::vector<uint8_t>> g_sections;

// Returns the number of bytes copied, 0 for a section that does not exist. The caller's buffer
// must have room for the largest section.
int fuzz_fuse_read(int section, uint8_t *data) {
  if (section < 0 || section >= static_cast<int>(g_sections.size())) return 0;
  const std::vector<uint8_t> &s = g_sections[static_cast<size_t>(section)];
  std::copy(s.begin(), s.end(), data);
  return static_cast<int>(s.size());
}

// Unlike a read, a write to a missing section counts as a fault and stops the fuzzer. The
// section's own size decides how many bytes are taken from data.
void fuzz_fuse_write(int section, uint8_t *data) {
  FUZZ_EXPECT(section >= 0 && section < static_cast<int>(g_sections.size()));
  std::vector<uint8_t> &s = g_sections[static_cast<size_t>(section)];
  std::copy(data, data + s.size(), s.begin());
}

const target_ops_t fuzz_driver = {nullptr, nullptr, nullptr, nullptr, nullptr,         nullptr,
                                  nullptr, nullptr, fuzz_fuse_read, fuzz_fuse_write, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_sections.clear();
  for (int n : SECTION_SIZES) {
    std::vector<uint8_t> s(static_cast<size_t>(n));
    // Gives neighbouring bytes different values, wrapping at 256: the section of 4 starts as 4,
    // 41, 78, 115.
    for (int i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + n);
    g_sections.push_back(std::move(s));
  }
  // The copy adds the terminator that the raw input lacks; the commands end at the first NUL in
  // it.
  std::string text(reinterpret_cast<const char *>(data), size);
  fuzz_run([&] { target_fuse_commands(&fuzz_driver, text.c_str()); });
  fuzz_reset_state();
  return 0;
}
