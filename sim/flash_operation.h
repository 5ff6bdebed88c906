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
  // cut_short, when given, is what a system reset in mid-operation leaves behind (see
  // abandon()); it is told how far the operation got, in microseconds of its duration.
  void start(uint64_t duration_us, std::function<void()> effect,
             std::function<void(uint64_t elapsed_us, uint64_t duration_us)> cut_short = nullptr);
  // Takes the effect of the operation in progress when its end has come.
  void complete_if_due();
  // complete_if_due(), then whether an operation is still in progress.
  bool busy();
  // Whether an operation is in progress as of the last completion check.
  bool pending() const { return static_cast<bool>(effect_); }

  // The two ways a system reset meets an operation in progress:
  // run_to_end() lets virtual time pass until it ends and takes its effect (a stuck one stays
  // in progress); abandon() drops it without its effect, leaving the cells as far as they got
  // (the operation's cut_short, told the time elapsed; a stuck one got nowhere).
  void run_to_end();
  void abandon();
  // The run ends with the board left powered: the operation finishes unobserved and takes its
  // effect now, without virtual time passing (a stuck one stays in progress).
  void finish_unobserved();

 private:
  bool stuck_;
  std::function<void()> effect_;
  std::function<void(uint64_t, uint64_t)> cut_short_;
  uint64_t start_us_ = 0;
  uint64_t end_us_ = 0;
};

// A read handler for the cells mapped at base: the bus stalls (WAIT) while op is busy.
bus_read_fn stalling_read(flash_operation &op, const nor_flash &cells, uint32_t base);

}  // namespace sim
