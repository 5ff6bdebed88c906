// The bounded status wait that every driver uses for its flash controller.
#pragma once

#include <cstdint>

// Reads the register at addr (width 1, 2 or 4 bytes, single reads through the engine) until
// (value & mask) == expected, and returns that value. The wait is bounded by timeout_ms of the
// platform's monotonic clock, counted from the start of the wait; when it passes, the run ends
// with "<what> did not complete in <timeout_ms> ms (last status 0x%08x)".
uint32_t target_wait(uint32_t addr, int width, uint32_t mask, uint32_t expected, int32_t timeout_ms,
                     const char *what);
