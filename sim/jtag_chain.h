// A JTAG chain: one TAP state machine per device, each with its instruction register length,
// its IDCODE, and hooks for a device model to add instructions and data registers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

enum class tap_state {
  test_logic_reset, run_test_idle, select_dr, capture_dr, shift_dr, exit1_dr, pause_dr, exit2_dr, update_dr,
  select_ir, capture_ir, shift_ir, exit1_ir, pause_ir, exit2_ir, update_ir,
};

// One device of the chain. A model derives from it to add instructions and data registers.
class jtag_device {
 public:
  jtag_device(int ir_bits, uint32_t id) : ir_length(ir_bits), idcode(id) {}
  virtual ~jtag_device() = default;
  const int ir_length;
  const uint32_t idcode;  // 0: the device has no IDCODE register (BYPASS selected at reset)

  // The instruction loaded on entering Test-Logic-Reset. The default: IDCODE (0b1110, the Arm
  // JTAG-DP's code, cut to the register length) when the device has one, else BYPASS (all ones).
  virtual uint32_t reset_instruction() const;
  // The data register selected by the current instruction, as a bit count; called at Capture-DR.
  // The default: IDCODE (32 bits) after reset, BYPASS (1 bit) for every other instruction.
  virtual int dr_length(uint32_t ir) const;
  // Value captured into the DR shift register at Capture-DR (bits beyond 64 are zero).
  virtual std::vector<bool> capture_dr(uint32_t ir);
  // Called at Update-DR with the bits shifted in (first bit shifted in at index 0).
  virtual void update_dr(uint32_t ir, const std::vector<bool> &bits);
  // Called at Update-IR with the new instruction; and on every Run-Test/Idle cycle.
  virtual void update_ir(uint32_t instruction) { (void)instruction; }
  virtual void idle_cycle() {}

  uint32_t ir = 0;  // the current instruction (IDCODE or BYPASS after reset, by idcode)
  tap_state state = tap_state::test_logic_reset;
  // The instruction or data shift register between Capture and Update; bit 0 drives TDO.
  std::deque<bool> shift;
};

// The TAP controller's next state after a TCK rising edge with the given TMS level.
tap_state tap_next_state(tap_state state, bool tms);

class jtag_chain {
 public:
  // Devices in order from TDI to TDO: the device added last is nearest TDO.
  void add(std::unique_ptr<jtag_device> d);
  // Adds a device owned elsewhere (a chip model's TAP); it must outlive the chain's use of it.
  void attach(jtag_device *d);
  std::vector<jtag_device *> devices;
  // One TCK cycle: TMS and TDI are sampled, the returned level is TDO before the edge.
  // An empty chain returns TDO as the line floats: high.
  bool clock(bool tms, bool tdi);

 private:
  std::vector<std::unique_ptr<jtag_device>> owned_;
};

}  // namespace sim
