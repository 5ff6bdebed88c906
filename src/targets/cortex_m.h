// The Arm core debug registers that the drivers write, and the two sequences built from them.
#pragma once

#include <cstdint>

constexpr uint32_t DHCSR = 0xE000EDF0;
constexpr uint32_t DEMCR = 0xE000EDFC;
constexpr uint32_t AIRCR = 0xE000ED0C;

constexpr uint32_t DHCSR_DEBUGEN_HALT = 0xA05F0003;  // key, C_DEBUGEN, C_HALT
constexpr uint32_t DEMCR_VC_CORERESET = 0x00000001;  // halt at the reset vector
constexpr uint32_t AIRCR_SYSRESETREQ = 0x05FA0004;   // key, SYSRESETREQ

// Halts the core at its reset vector: debug enabled and the core halted, the reset vector catch
// set, then a system reset.
void cortex_m_halt_at_reset();

// Lets the firmware run: the reset vector catch cleared, then a system reset.
void cortex_m_run_from_reset();
