// The debug registers of a Cortex-M core as the debugger sees them, and its reset behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus.h"
#include "debug_components.h"

namespace sim {

class cortex_m {
 public:
  // Maps DHCSR (0xE000EDF0), DCRSR/DCRDR, DEMCR (0xE000EDFC) and AIRCR (0xE000ED0C) on the bus,
  // with the SCS's identification registers and the core's DWT, FPB and ROM table.
  explicit cortex_m(memory_bus &bus);

  // DHCSR writes need the key 0xA05F in bits 31:16; without it they are ignored, as on the core.
  // AIRCR writes need the key 0x05FA; SYSRESETREQ then resets the system (on_system_reset runs,
  // DHCSR's C_DEBUGEN survives, and the core halts at the reset vector when DEMCR.VC_CORERESET
  // is set and debug is enabled).
  bool halted() const { return halted_; }
  bool debug_enabled() const { return (dhcsr_ & 1u) != 0; }
  uint32_t demcr() const { return demcr_; }

  // The reset line (nRESET). While it is low the core is held in reset; when it goes high the
  // core leaves reset like after a system reset (with the vector catch) unless held, see below.
  void set_reset_line(bool high);
  bool in_reset() const { return !reset_line_high_ || held_in_reset_; }

  // Chips with a reset extension (SAM DSU) hold the core in reset after nRESET rises until the
  // debugger releases it; hold_in_reset(false) then lets it start (with the vector catch).
  void hold_in_reset(bool hold);

  // A power-on reset: debug state cleared, the core running (or halted when held).
  void power_on_reset();

  // Called on every system reset (SYSRESETREQ, or nRESET rising): the chip resets its peripherals.
  std::function<void()> on_system_reset;
  // Called whenever the core leaves reset, halted or running (halted() tells which): a model
  // that chooses its boot memory at that moment records it here.
  std::function<void()> on_leave_reset;

  // CPUID (0xE000ED00): a Cortex-M0+ r0p1 unless the chip model says otherwise.
  uint32_t cpuid = 0x410CC601;
  // Core registers as DCRSR numbers them (r0-r15, xPSR, MSP, PSP, ...), for tests and models.
  std::array<uint32_t, 32> regs{};

 private:
  void system_reset();
  void leave_reset();
  bus_status read_register(uint32_t addr, int size, uint32_t &value);
  bus_status write_register(uint32_t addr, int size, uint32_t value);
  memory_bus &bus_;
  debug_components components_;
  bool reset_status_ = false;  // DHCSR.S_RESET_ST: a reset since the last DHCSR read
  uint32_t aircr_prigroup_ = 0;
  uint32_t dcrdr_ = 0;
  uint32_t dhcsr_ = 0;
  uint32_t demcr_ = 0;
  bool halted_ = false;
  bool reset_line_high_ = true;
  bool held_in_reset_ = false;
};

}  // namespace sim
