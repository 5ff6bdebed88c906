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
  target_deadline_t deadline = target_deadline_start(timeout_ms, what);
  for (;;) {
    // Sampled before the read, so even a timeout of 0 gets one read.
    bool late = target_deadline_passed(deadline);
    uint32_t value = read_register(addr, width);
    // A bit of expected outside mask would make this test fail until the deadline.
    if ((value & mask) == expected) return value;
    if (late) target_deadline_fail(deadline, value);
  }
}
