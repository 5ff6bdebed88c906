// Time on Windows: the performance counter, and a sleep at the system timer's finest
// granularity.
#include <windows.h>

#include <timeapi.h>

#include "console.h"
#include "platform/platform.h"

namespace {

// Sleep() wakes on the system timer's tick, 15.6 ms by default; one millisecond asked once
// for the whole process makes short waits as short as they are meant to be.
constexpr UINT TIMER_PERIOD_MS = 1;

}  // namespace

uint64_t platform_time_us() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);  // never fails on Windows XP and later
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // Seconds and the rest apart, so that the product does not overflow.
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  static const bool period_set = timeBeginPeriod(TIMER_PERIOD_MS) == TIMERR_NOERROR;
  (void)period_set;
  Sleep(static_cast<DWORD>(ms));
}
