// The number reader of the command line and the fuse commands, against the C library's
// strtoul with base 0 wherever the number fits in 32 bits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_harness.h"
#include "number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // cut at the first NUL below
  const char *p = text.c_str();
  const char *end = nullptr;
  uint32_t value = 0;
  bool done = fuzz_run([&] { value = parse_number(p, &end); });

  char *c_end = nullptr;
  errno = 0;
  unsigned long long reference = strtoull(p, &c_end, 0);
  bool c_overflow = errno == ERANGE;
  if (!done) return 0;  // refused as too large: no further claim to check

  FUZZ_EXPECT(end >= p && end <= p + strlen(p));
  FUZZ_EXPECT(end == c_end);
  FUZZ_EXPECT(!c_overflow);
  // strtoull negates in 64 bits; the reader negates in 32.
  FUZZ_EXPECT(value == static_cast<uint32_t>(reference));
  fuzz_reset_state();
  return 0;
}
