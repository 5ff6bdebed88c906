// The JED reader of the MachXO2 family on arbitrary file contents: a file that is read must give
// no more bits than the data buffer holds, and the reader must never look past the file's end
// (the file sits in a buffer of exactly its size, so AddressSanitizer sees a byte read past it).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_harness.h"
#include "targets/lattice_jed.h"

namespace {

// Small enough that files with more data than room are easy for the fuzzer to find.
constexpr int32_t DATA_CAPACITY = 4096;
// A device of four configuration rows and two user flash pages: whole files stay small.
constexpr jed_device_t DEVICE = {"LCMXO2-1200HC", 4, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1u << 20) return 0;
  std::vector<uint8_t> file(data, data + size);
  std::vector<uint8_t> out(DATA_CAPACITY, 0xA5);
  jed_data_t jed = {};
  jed.data = out.data();
  jed.len = DATA_CAPACITY;
  bool done = fuzz_run([&] { parse_jed_file(&jed, file.data(), static_cast<int32_t>(file.size()), DEVICE); });
  if (done) {
    FUZZ_EXPECT(jed.len == DEVICE.cfg_rows * 128);
    for (int32_t p = DEVICE.ufm_pages; p < JED_MAX_UFM_PAGES; p++) FUZZ_EXPECT(!jed.ufm_held[p]);
  }
  fuzz_reset_state();
  return 0;
}
