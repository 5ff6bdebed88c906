/*
 * Simulates a JTAG chain one TCK cycle at a time. jtag_chain::clock() passes the same TMS to every
 * device and feeds each one's output to the next, while tick() moves a single device through its
 * TAP states and calls its virtual hooks on capture, update and idle. The jtag_device methods here
 * are the defaults for a device with only IDCODE and BYPASS.
 */
#include "jtag_chain.h"

namespace sim {

namespace {

// 32 bits are handled apart, since shifting a 32-bit value by 32 is undefined. ones(4) is 0xF.
uint32_t ones(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

constexpr uint32_t ARM_IDCODE_INSTRUCTION = 0x0E;

bool shifting(tap_state s) { return s == tap_state::shift_dr || s == tap_state::shift_ir; }

// One rising TCK edge on a device: capture or shift in the current state, then move on; an
// Update or Test-Logic-Reset state reached acts at once (the falling edge follows).
void tick(jtag_device &d, bool tms, bool tdi) {
  switch (d.state) {
    case tap_state::capture_ir:
      // Needs an ir_length of at least 1, as bit 0 is set below.
      d.shift.assign(static_cast<size_t>(d.ir_length), false);
      d.shift[0] = true;  // Capture-IR loads ...01
      break;
    case tap_state::capture_dr: {
      int length = d.dr_length(d.ir);
      if (length < 1) length = 1;
      std::vector<bool> captured = d.capture_dr(d.ir);
      // Pads with zeros or cuts, so the scan length always follows dr_length().
      captured.resize(static_cast<size_t>(length), false);
      d.shift.assign(captured.begin(), captured.end());
      break;
    }
    case tap_state::shift_dr:
    case tap_state::shift_ir:
      if (d.shift.empty()) d.shift.push_back(false);
      // The length stays fixed. The state before the edge decides, so the edge that leaves Shift
      // with TMS high still shifts the last bit.
      d.shift.pop_front();
      d.shift.push_back(tdi);
      break;
    case tap_state::run_test_idle:
      d.idle_cycle();
      break;
    default:
      break;
  }
  d.state = tap_next_state(d.state, tms);
  switch (d.state) {
    case tap_state::test_logic_reset:
      // Reset changes the instruction without calling update_ir(), so a model that tracks
      // instructions there does not hear of it.
      d.ir = d.reset_instruction();
      break;
    case tap_state::update_ir: {
      uint32_t ir = 0;
      // The first bit shifted in is the lowest: 0, 1, 1, 1 into a 4-bit register gives 0x0E.
      for (size_t i = 0; i < d.shift.size() && i < 32; i++) ir |= static_cast<uint32_t>(d.shift[i]) << i;
      d.ir = ir;
      d.update_ir(ir);
      break;
    }
    case tap_state::update_dr:
      d.update_dr(d.ir, std::vector<bool>(d.shift.begin(), d.shift.end()));
      break;
    default:
      break;
  }
}

}  // namespace

// From any state, five clocks with TMS high reach Test-Logic-Reset.
tap_state tap_next_state(tap_state s, bool tms) {
  using t = tap_state;
  switch (s) {
    case t::test_logic_reset: return tms ? t::test_logic_reset : t::run_test_idle;
    case t::run_test_idle: return tms ? t::select_dr : t::run_test_idle;
    case t::select_dr: return tms ? t::select_ir : t::capture_dr;
    case t::capture_dr: return tms ? t::exit1_dr : t::shift_dr;
    case t::shift_dr: return tms ? t::exit1_dr : t::shift_dr;
    case t::exit1_dr: return tms ? t::update_dr : t::pause_dr;
    case t::pause_dr: return tms ? t::exit2_dr : t::pause_dr;
    case t::exit2_dr: return tms ? t::update_dr : t::shift_dr;
    case t::update_dr: return tms ? t::select_dr : t::run_test_idle;
    case t::select_ir: return tms ? t::test_logic_reset : t::capture_ir;
    case t::capture_ir: return tms ? t::exit1_ir : t::shift_ir;
    case t::shift_ir: return tms ? t::exit1_ir : t::shift_ir;
    case t::exit1_ir: return tms ? t::update_ir : t::pause_ir;
    case t::pause_ir: return tms ? t::exit2_ir : t::pause_ir;
    case t::exit2_ir: return tms ? t::update_ir : t::shift_ir;
    case t::update_ir: return tms ? t::select_dr : t::run_test_idle;
  }
  return t::test_logic_reset;
}

uint32_t jtag_device::reset_instruction() const {
  // With an IDCODE, 4 bits give 0xE and 3 bits 0x6; without one, 4 bits give 0xF.
  return idcode ? ARM_IDCODE_INSTRUCTION & ones(ir_length) : ones(ir_length);
}

int jtag_device::dr_length(uint32_t instruction) const {
  return idcode && instruction == reset_instruction() ? 32 : 1;
}

std::vector<bool> jtag_device::capture_dr(uint32_t instruction) {
  std::vector<bool> bits(32, false);
  if (idcode && instruction == reset_instruction()) {
    for (size_t i = 0; i < 32; i++) bits[i] = ((idcode >> i) & 1u) != 0;
    return bits;
  }
  return {false};  // BYPASS captures 0
}

void jtag_device::update_dr(uint32_t instruction, const std::vector<bool> &bits) {
  (void)instruction;
  (void)bits;
}

void jtag_chain::add(std::unique_ptr<jtag_device> d) {
  // The raw pointer is taken before the move empties d; the device itself stays where it is.
  attach(d.get());
  owned_.push_back(std::move(d));
}

void jtag_chain::attach(jtag_device *d) {
  d->ir = d->reset_instruction();
  d->state = tap_state::test_logic_reset;
  devices.push_back(d);
}

bool jtag_chain::clock(bool tms, bool tdi) {
  if (devices.empty()) return true;  // nothing drives TDO: the line floats high
  // Each device shifts in what the device before it drove before the edge; a device not
  // shifting does not drive its TDO, which then floats high.
  bool in = tdi;
  for (jtag_device *d : devices) {
    // Read before tick() pops the bit. With two devices in BYPASS, a bit given at TDI is returned
    // by the third call, counting the one that sent it.
    const bool out = shifting(d->state) && !d->shift.empty() ? static_cast<bool>(d->shift[0]) : true;
    tick(*d, tms, in);
    in = out;
  }
  return in;
}

}  // namespace sim
