#include "deadline.h"

#include "console.h"
#include "platform/platform.h"
#include "progress.h"

target_deadline_t target_deadline_start(int32_t timeout_ms, const char *what) {
  return {platform_time_us(), timeout_ms, what};
}

bool target_deadline_passed(const target_deadline_t &deadline) {
  // Every wait polls through here: the progress line keeps its time while the chip works.
  progress_tick();
  int64_t elapsed_us = static_cast<int64_t>(platform_time_us() - deadline.start_us);
  return elapsed_us >= static_cast<int64_t>(deadline.timeout_ms) * 1000;
}

void target_deadline_fail(const target_deadline_t &deadline, uint32_t last_status) {
  error_exit("%s did not complete in %d ms (last status 0x%08x)", deadline.what, deadline.timeout_ms,
             last_status);
}
