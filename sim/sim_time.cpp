/*
 * Keeps virtual time as one microsecond counter. The spend functions and sleep_ms add to it and
 * book the same amount in the shared statistics, while a direct advance_us call leaves the
 * statistics alone.
 */
#include "sim_time.h"

#include "bench_stats.h"

#include "console.h"
#include "platform/platform.h"

namespace sim {

static uint64_t g_now_us = 0;

uint64_t now_us() { return g_now_us; }
void advance_us(uint64_t us) { g_now_us += us; }
void reset_time() {
  g_now_us = 0;
  stats() = bench_stats{};
}

bench_stats &stats() {
  static bench_stats instance;
  return instance;
}

void spend_wire_us(uint64_t us) {
  advance_us(us);
  stats().wire_us += us;
}

void spend_chip_us(uint64_t us) {
  advance_us(us);
  stats().chip_busy_us += us;
  stats().chip_stall_us += us;
}

}  // namespace sim

// The platform's time on the bench: a sleep costs nothing but virtual time.
uint64_t platform_time_us() { return sim::now_us(); }

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
  sim::advance_us(static_cast<uint64_t>(ms) * 1000u);
  sim::stats().sleep_us += static_cast<uint64_t>(ms) * 1000u;
}
