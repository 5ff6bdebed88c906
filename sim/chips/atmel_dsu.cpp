/*
 * Tracks nRESET edges to hold the core in reset, and picks device id bytes.
 */
#include "chips/atmel_dsu.h"

namespace sim {

bool dsu_reset_extension::on_pins(bool nreset_high, bool swclk_high) {
  bool started = nreset_high && !nreset_was_high_ && !swclk_high;
  if (started) {
    active_ = true;
    // Held before the reset line goes high below, leaving no gap.
    core_.hold_in_reset(true);
  }
  nreset_was_high_ = nreset_high;
  core_.set_reset_line(nreset_high);
  return started;
}

bool dsu_reset_extension::release() {
  if (!active_) return false;
  active_ = false;
  core_.hold_in_reset(false);
  return true;
}

void dsu_reset_extension::power_on() {
  release();
  nreset_was_high_ = true;
}

uint8_t dsu_reset_extension::did_byte(uint32_t did, uint32_t offset) {
  // Unsigned subtraction wraps below DID, so one test rejects both sides.
  if (offset - DID >= 4) return 0;
  return static_cast<uint8_t>(did >> (8 * (offset - DID)));
}

}  // namespace sim
