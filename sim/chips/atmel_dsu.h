// The parts of the Device Service Unit (DSU) that the Atmel/Microchip chip models share: the
// reset extension (nRESET released while SWCLK is low keeps the core in reset until the
// debugger writes STATUSA.CRSTEXT), the device id, and the register offsets of the debugger's
// access range (the DSU's base + 0x100).
#pragma once

#include <cstdint>

#include "cortex_m.h"

namespace sim {

class dsu_reset_extension {
 public:
  static constexpr uint32_t DSU_BASE = 0x41002000;  // the CPU's view; +0x100 is the debugger's
  static constexpr uint32_t DSU_EXT = 0x100;
  static constexpr uint32_t DSU_SIZE = 0x2000;
  // Offsets in the debugger's range.
  static constexpr uint32_t CTRL = 0x00;
  static constexpr uint32_t STATUSA = 0x01;
  static constexpr uint32_t STATUSB = 0x02;
  static constexpr uint32_t DID = 0x18;
  static constexpr uint8_t STATUSA_DONE = 1u << 0;
  static constexpr uint8_t STATUSA_CRSTEXT = 1u << 1;

  explicit dsu_reset_extension(cortex_m &core) : core_(core) {}

  // The pins as the chip sees them; drives the core's reset line. Returns whether this change
  // started a reset extension.
  bool on_pins(bool nreset_high, bool swclk_high);
  // STATUSA.CRSTEXT written 1: the core leaves the extension. Returns whether it was in one.
  bool release();
  bool active() const { return active_; }
  // A power-on ends any extension; the chip's power_on() calls it before the core's.
  void power_on();

  // The byte at offset of the DID register (offset DID .. DID + 3), 0 elsewhere.
  static uint8_t did_byte(uint32_t did, uint32_t offset);

 private:
  cortex_m &core_;
  bool active_ = false;
  bool nreset_was_high_ = true;
};

}  // namespace sim
