// Virtual time of the bench. Every probe exchange advances it by the probe's latency, every
// chip operation by its duration, and a sleep at once by its length.
#pragma once

#include <cstdint>

namespace sim {

uint64_t now_us();
void advance_us(uint64_t us);
// Back to 0, with the bench's counters (bench_stats.h).
void reset_time();

}  // namespace sim
