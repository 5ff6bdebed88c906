#include "target_wait.h"

#include "console.h"
#include "dap/dap.h"
#include "platform/platform.h"

namespace {

uint32_t read_register(uint32_t addr, int width) {
  switch (width) {
    case 1:
      return dap_read_byte(addr);
    case 2:
      return dap_read_half(addr);
    default:
      ALWAYS_ASSERT(width == 4);
      return dap_read_word(addr);
  }
}

}  // namespace

uint32_t target_wait(uint32_t addr, int width, uint32_t mask, uint32_t expected, int32_t timeout_ms,
                     const char *what) {
  uint64_t start = platform_time_us();
  int64_t limit_us = static_cast<int64_t>(timeout_ms) * 1000;

  for (;;) {
    // The clock is taken before the read, so that the read that ends the wait on expiry was
    // made after the limit had passed: a status that settled just in time is still seen.
    int64_t elapsed_us = static_cast<int64_t>(platform_time_us() - start);
    uint32_t value = read_register(addr, width);
    if ((value & mask) == expected) return value;
    if (elapsed_us >= limit_us)
      error_exit("%s did not complete in %d ms (last status 0x%08x)", what, timeout_ms, value);
  }
}
