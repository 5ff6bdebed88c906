/*
 * Holds at most one operation, and a non-empty effect_ is what marks it as in progress. No timer
 * fires: busy(), run_to_end() and finish_unobserved() all go through complete_if_due(), which
 * compares virtual time with the end. Only abandon() drops the effect unrun.
 */
#include "flash_operation.h"

#include <utility>

#include "bench_events.h"
#include "bench_stats.h"
#include "console.h"
#include "sim_time.h"

namespace sim {

flash_operation::flash_operation(const chip_params &params)
    : stuck_(param_u32(params, "stuck_busy", 0) != 0) {}

void flash_operation::start(uint64_t duration_us, std::function<void()> effect,
                            std::function<void(uint64_t, uint64_t)> cut_short) {
  // The models start no operation while one is in progress.
  ALWAYS_ASSERT(!effect_);
  effect_ = std::move(effect);
  cut_short_ = std::move(cut_short);
  start_us_ = now_us();
  end_us_ = start_us_ + duration_us;
  notify_operation_start();
  complete_if_due();
}

void flash_operation::complete_if_due() {
  if (!effect_ || stuck_ || now_us() < end_us_) return;
  // The effect may start the next operation: clear this one first.
  std::function<void()> effect = std::move(effect_);
  effect_ = nullptr;
  cut_short_ = nullptr;
  // Counts the modelled span, however late completion is noticed: started at 1000 for 50 us and
  // polled at 1200, it ends at 1050.
  count_chip_busy(start_us_, end_us_);
  effect();
}

bool flash_operation::busy() {
  complete_if_due();
  return pending();
}

void flash_operation::run_to_end() {
  if (effect_ && !stuck_ && end_us_ > now_us()) {
    // Must precede the advance, which uses up the remaining time.
    stats().chip_stall_us += end_us_ - now_us();
    advance_us(end_us_ - now_us());
  }
  complete_if_due();
}

void flash_operation::abandon() {
  if (!effect_) return;
  std::function<void(uint64_t, uint64_t)> cut_short = std::move(cut_short_);
  effect_ = nullptr;
  cut_short_ = nullptr;
  uint64_t elapsed = stuck_ ? 0 : now_us() - start_us_;
  count_chip_busy(start_us_, now_us());
  if (cut_short) cut_short(elapsed, end_us_ - start_us_);
}

void flash_operation::finish_unobserved() {
  if (!effect_ || stuck_) return;
  // Moving the end to now makes the operation due and shortens the busy time counted.
  end_us_ = now_us();
  complete_if_due();
}

bus_read_fn stalling_read(flash_operation &op, const nor_flash &cells, uint32_t base) {
  return [&op, &cells, base](uint32_t addr, int size, uint32_t &value) {
    // busy() first applies a due effect, so the load below sees the updated cells.
    if (op.busy()) return bus_status::wait;
    value = load_le(cells.cells, addr - base, size);
    return bus_status::ok;
  };
}

}  // namespace sim
