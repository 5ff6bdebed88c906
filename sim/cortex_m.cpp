/*
 * Models the debug registers through which a debugger halts, resumes and resets a Cortex-M core,
 * without executing instructions. Bus accesses to the System Control Space reach read_register and
 * write_register, which work on the stored control bits and the halted flag. A reset request, a
 * rising reset line and a power-on go through system_reset, and leave_reset then decides whether
 * the core halts or runs. Releasing a hold goes straight to leave_reset. The core never counts as
 * halted while it is in reset.
 */
#include "cortex_m.h"

namespace sim {

namespace {

// The System Control Space: everything in it not modelled below reads 0 and ignores writes.
constexpr uint32_t SCS_BASE = 0xE000E000;
constexpr uint32_t SCS_SIZE = 0x1000;
constexpr uint32_t SCS_ID_FIRST = SCS_BASE + 0xFD0;  // PIDR4 ... CIDR3

constexpr uint32_t CPUID = 0xE000ED00;
constexpr uint32_t AIRCR = 0xE000ED0C;
constexpr uint32_t DHCSR = 0xE000EDF0;
constexpr uint32_t DCRSR = 0xE000EDF4;
constexpr uint32_t DCRDR = 0xE000EDF8;
constexpr uint32_t DEMCR = 0xE000EDFC;

constexpr uint32_t DHCSR_DBGKEY = 0xA05F0000;
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0;
constexpr uint32_t DHCSR_C_HALT = 1u << 1;
constexpr uint32_t DHCSR_C_BITS = 0x2F;  // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL
constexpr uint32_t DHCSR_S_REGRDY = 1u << 16;
constexpr uint32_t DHCSR_S_HALT = 1u << 17;
constexpr uint32_t DHCSR_S_RETIRE_ST = 1u << 24;
constexpr uint32_t DHCSR_S_RESET_ST = 1u << 25;

constexpr uint32_t DCRSR_REGWNR = 1u << 16;
constexpr uint32_t DCRSR_REGSEL = 0x1F;

constexpr uint32_t DEMCR_VC_CORERESET = 1u << 0;

constexpr uint32_t AIRCR_VECTKEY = 0x05FA0000;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA050000;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t AIRCR_PRIGROUP = 0x700;

}  // namespace

// The handlers capture this and components_ takes cpuid by reference, so the object must stay at
// its address while the bus can call them.
cortex_m::cortex_m(memory_bus &bus) : bus_(bus), components_(bus, cpuid) {
  bus_.map(SCS_BASE, SCS_SIZE,
           [this](uint32_t addr, int size, uint32_t &value) { return read_register(addr, size, value); },
           [this](uint32_t addr, int size, uint32_t value) { return write_register(addr, size, value); }, "scs");
}

bus_status cortex_m::read_register(uint32_t addr, int size, uint32_t &value) {
  const bool modelled = addr == CPUID || addr == AIRCR || addr == DHCSR || addr == DCRSR || addr == DCRDR ||
                        addr == DEMCR;
  value = 0;
  // Narrower reads of the identification registers fall through to the unmodelled case and read 0
  // instead of faulting.
  if (addr >= SCS_ID_FIRST && size == 4) {
    value = component_id_register(core_components_of(cpuid).scs, addr - SCS_BASE);
    return bus_status::ok;
  }
  if (!modelled) return bus_status::ok;
  if (size != 4) return bus_status::fault;  // the debug registers are word registers
  switch (addr) {
    case CPUID:
      value = cpuid;
      break;
    case AIRCR:
      value = AIRCR_VECTKEYSTAT | aircr_prigroup_;
      break;
    case DHCSR:
      value = dhcsr_ & DHCSR_C_BITS;
      if (halted_) value |= DHCSR_S_HALT | DHCSR_S_REGRDY;
      else if (!in_reset()) value |= DHCSR_S_RETIRE_ST;  // running firmware retires instructions
      if (reset_status_) value |= DHCSR_S_RESET_ST;
      // Reading clears the flag, so a debugger sees each reset in one DHCSR read only.
      reset_status_ = false;
      break;
    case DCRDR:
      value = dcrdr_;
      break;
    case DEMCR:
      value = demcr_;
      break;
    default:
      break;
  }
  return bus_status::ok;
}

bus_status cortex_m::write_register(uint32_t addr, int size, uint32_t value) {
  const bool modelled = addr == AIRCR || addr == DHCSR || addr == DCRSR || addr == DCRDR || addr == DEMCR;
  if (!modelled) return bus_status::ok;
  if (size != 4) return bus_status::fault;
  switch (addr) {
    case DHCSR:
      if ((value & 0xFFFF0000u) != DHCSR_DBGKEY) break;  // ignored without the key
      dhcsr_ = value & DHCSR_C_BITS;
      // Without C_DEBUGEN the other control bits are dropped too: 0xA05F0003 halts the core,
      // 0xA05F0001 resumes it, and 0xA05F0002 stores 0 and leaves it running.
      if ((dhcsr_ & DHCSR_C_DEBUGEN) == 0) dhcsr_ = 0;
      // A halt request made while in reset takes effect when the core leaves reset.
      halted_ = !in_reset() && (dhcsr_ & DHCSR_C_HALT) != 0;
      break;
    case DCRSR:
      if (!halted_) break;  // core registers are reachable only in debug state
      // The transfer completes within this write, so DCRDR must be loaded before a register write
      // and read after a register read. The 5-bit mask keeps the index inside the 32 entries of
      // regs.
      if (value & DCRSR_REGWNR) regs[value & DCRSR_REGSEL] = dcrdr_;
      else dcrdr_ = regs[value & DCRSR_REGSEL];
      break;
    case DCRDR:
      dcrdr_ = value;
      break;
    case DEMCR:
      demcr_ = value;
      break;
    case AIRCR:
      if ((value & 0xFFFF0000u) != AIRCR_VECTKEY) break;
      aircr_prigroup_ = value & AIRCR_PRIGROUP;
      if (value & AIRCR_SYSRESETREQ) system_reset();
      break;
    default:
      break;
  }
  return bus_status::ok;
}

void cortex_m::set_reset_line(bool high) {
  // Repeating the present level must not cause another reset.
  if (high == reset_line_high_) return;
  reset_line_high_ = high;
  if (!high) {
    halted_ = false;
    reset_status_ = true;
    return;
  }
  system_reset();
}

void cortex_m::hold_in_reset(bool hold) {
  const bool was_in_reset = in_reset();
  held_in_reset_ = hold;
  if (hold) {
    halted_ = false;
    reset_status_ = true;
  } else if (was_in_reset && !in_reset()) {
    // The core starts only if the reset line is high as well; otherwise the later rising edge
    // starts it through system_reset.
    leave_reset();
  }
}

void cortex_m::power_on_reset() {
  // Cleared before system_reset, since leave_reset would otherwise act on an old halt request or
  // vector catch.
  dhcsr_ = 0;
  demcr_ = 0;
  aircr_prigroup_ = 0;
  dcrdr_ = 0;
  regs.fill(0);
  system_reset();
}

void cortex_m::system_reset() {
  halted_ = false;
  reset_status_ = true;
  // Runs before leave_reset, so on_leave_reset finds the chip's own reset work already done.
  if (on_system_reset) on_system_reset();
  if (!in_reset()) leave_reset();
}

void cortex_m::leave_reset() {
  // Out of reset the core halts on the reset vector catch, or on a halt request still pending,
  // when debug is enabled; otherwise the firmware runs.
  const bool debug = (dhcsr_ & DHCSR_C_DEBUGEN) != 0;
  halted_ = debug && ((demcr_ & DEMCR_VC_CORERESET) != 0 || (dhcsr_ & DHCSR_C_HALT) != 0);
  // A vector catch thus reads back as a halt request, which stays set until DHCSR is rewritten or
  // power-on clears it.
  if (halted_) dhcsr_ |= DHCSR_C_HALT;
  if (on_leave_reset) on_leave_reset();
}

}  // namespace sim
