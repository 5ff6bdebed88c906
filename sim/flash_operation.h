// A flash-controller operation in progress (a page write, a row or page erase, a chip erase, a
// lock change): it starts with its duration, keeps the controller busy until virtual time has
// passed its end, and only then takes its effect (cells programmed or erased, flags set).
// Completion is lazy: the chip model asks busy() (or complete_if_due()) whenever the debugger
// touches the controller or the cells, and a due operation takes effect at that moment.
//
// The chip parameter stuck_busy=1 models a controller that never finishes: every operation
// stays in progress for ever, so the driver's time limits can be proven.
#pragma once

#include <cstdint>
#include <functional>

#include "bus.h"
#include "chip.h"

namespace sim {

class flash_operation {
 public:
  explicit flash_operation(const chip_params &params);
  flash_operation(const flash_operation &) = delete;  // stall handlers hold its address
  flash_operation &operator=(const flash_operation &) = delete;

  // Starts an operation that ends duration_us from now; one of no duration takes its effect at
  // once (unless stuck). The controller takes no new operation while one is in progress.
  void start(uint64_t duration_us, std::function<void()> effect);
  // Takes the effect of the operation in progress when its end has come.
  void complete_if_due();
  // complete_if_due(), then whether an operation is still in progress.
  bool busy();
  // Whether an operation is in progress as of the last completion check.
  bool pending() const { return static_cast<bool>(effect_); }

  // The two ways a system reset meets an operation in progress:
  // run_to_end() lets virtual time pass until it ends and takes its effect (a stuck one stays
  // in progress); abandon() drops it without its effect, the cells as far as they got.
  void run_to_end();
  void abandon();

 private:
  bool stuck_;
  std::function<void()> effect_;
  uint64_t end_us_ = 0;
};

// A read handler for the cells mapped at base: the bus stalls (WAIT) while op is busy.
bus_read_fn stalling_read(flash_operation &op, const nor_flash &cells, uint32_t base);

}  // namespace sim
