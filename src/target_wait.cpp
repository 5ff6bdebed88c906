/*
 * Polls a target register against a time limit. target_wait() starts a deadline, then each round
 * samples the clock, reads once through the probe and tests the masked value. It ends by returning
 * the matching value or through error_exit().
 */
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

target_deadline_t target_deadline_start(int32_t timeout_ms, const char *what) {
  return {platform_time_us(), timeout_ms, what};
}

bool target_deadline_passed(const target_deadline_t &deadline) {
  // The limit is multiplied in 64 bits: 3000000 ms is 3000000000 us, past the range of int32_t.
  int64_t elapsed_us = static_cast<int64_t>(platform_time_us() - deadline.start_us);
  return elapsed_us >= static_cast<int64_t>(deadline.timeout_ms) * 1000;
}

void target_deadline_fail(const target_deadline_t &deadline, uint32_t last_status) {
  error_exit("%s did not complete in %d ms (last status 0x%08x)", deadline.what, deadline.timeout_ms,
             last_status);
}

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
