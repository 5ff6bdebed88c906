// Deadlines: every bounded wait (a driver's poll, the engine's value-match wait) runs against one,
// on the platform's monotonic clock.
#pragma once

#include <cstdint>

// A poll's deadline: its limit on the platform's monotonic clock, counted from its start, and
// the name of what it waits for, which its error names.
struct target_deadline_t {
  uint64_t start_us;
  int32_t timeout_ms;
  const char *what;
};

// Starts the deadline of a wait of at most timeout_ms.
target_deadline_t target_deadline_start(int32_t timeout_ms, const char *what);

// Whether the limit has passed. Take it before the poll's read: the read that ends the wait on
// expiry is then made after the limit had passed, so a status that settled just in time is seen.
//
//   target_deadline_t d = target_deadline_start(LIMIT_MS, "page erase");
//   for (;;) {
//     bool late = target_deadline_passed(d);
//     uint32_t status = <poll>;
//     if (<done>) break;
//     if (late) target_deadline_fail(d, status);
//   }
bool target_deadline_passed(const target_deadline_t &deadline);

// Ends the run: "<what> did not complete in <timeout_ms> ms (last status 0x%08x)".
[[noreturn]] void target_deadline_fail(const target_deadline_t &deadline, uint32_t last_status);
