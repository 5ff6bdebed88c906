#include "sim_time.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "bench_stats.h"

#include "console.h"
#include "platform/platform.h"

namespace sim {

static uint64_t g_now_us = 0;
// The spans of the operations counted since the last reset, merged where they touch or
// overlap: start -> end.
static std::map<uint64_t, uint64_t> g_busy_spans;

uint64_t now_us() { return g_now_us; }
void advance_us(uint64_t us) { g_now_us += us; }
void reset_time() {
  g_now_us = 0;
  stats() = bench_stats{};
  g_busy_spans.clear();
}

bench_stats &stats() {
  static bench_stats instance;
  return instance;
}

void spend_wire_us(uint64_t us) {
  advance_us(us);
  stats().wire_us += us;
}

void count_chip_busy(uint64_t start_us, uint64_t end_us) {
  if (end_us <= start_us) return;
  stats().chip_busy_us += end_us - start_us;
  // Merge with every span it touches.
  auto it = g_busy_spans.upper_bound(start_us);
  if (it != g_busy_spans.begin() && std::prev(it)->second >= start_us) it = std::prev(it);
  while (it != g_busy_spans.end() && it->first <= end_us) {
    start_us = std::min(start_us, it->first);
    end_us = std::max(end_us, it->second);
    it = g_busy_spans.erase(it);
  }
  g_busy_spans[start_us] = end_us;
}

uint64_t chip_busy_within(uint64_t from_us, uint64_t to_us) {
  uint64_t covered = 0;
  auto it = g_busy_spans.upper_bound(from_us);
  if (it != g_busy_spans.begin()) it = std::prev(it);
  for (; it != g_busy_spans.end() && it->first < to_us; ++it) {
    uint64_t start = std::max(it->first, from_us), end = std::min(it->second, to_us);
    if (end > start) covered += end - start;
  }
  return covered;
}

void spend_chip_us(uint64_t us) {
  count_chip_busy(now_us(), now_us() + us);
  advance_us(us);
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
