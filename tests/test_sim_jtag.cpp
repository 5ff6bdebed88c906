// The bench's JTAG chain: TAP state machine, IR and DR shifting through several devices, and
// the probe's JTAG commands on top of it.
#include <gtest/gtest.h>

#include "bench.h"
#include "jtag_chain.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t ID_NEAR_TDO = 0x012BA043;
constexpr uint32_t ID_NEAR_TDI = 0x4BA00477;

// Moves from any state to Run-Test/Idle.
void reset_to_idle(sim::jtag_chain &chain) {
  for (int i = 0; i < 5; i++) chain.clock(true, false);
  chain.clock(false, false);
}

// From Run-Test/Idle into Shift-DR (or Shift-IR).
void enter_shift(sim::jtag_chain &chain, bool ir) {
  chain.clock(true, false);
  if (ir) chain.clock(true, false);
  chain.clock(false, false);
  chain.clock(false, false);
}

// Shifts the TDI bits with TMS low except on the last, returns the TDO bits.
std::vector<bool> shift(sim::jtag_chain &chain, const std::vector<bool> &tdi) {
  std::vector<bool> tdo;
  for (size_t i = 0; i < tdi.size(); i++) tdo.push_back(chain.clock(i + 1 == tdi.size(), tdi[i]));
  return tdo;
}

// Exit1 -> Update -> Run-Test/Idle.
void update_to_idle(sim::jtag_chain &chain) {
  chain.clock(true, false);
  chain.clock(false, false);
}

uint32_t word(const std::vector<bool> &bits, size_t first) {
  uint32_t w = 0;
  for (size_t i = 0; i < 32; i++) w |= static_cast<uint32_t>(bits[first + i]) << i;
  return w;
}

std::vector<bool> bits_of(uint32_t value, int count) {
  std::vector<bool> out;
  for (int i = 0; i < count; i++) out.push_back(((value >> i) & 1u) != 0);
  return out;
}

// Two devices: the one added last sits nearest TDO.
void two_devices(sim::jtag_chain &chain) {
  chain.add(std::make_unique<sim::jtag_device>(4, ID_NEAR_TDI));
  chain.add(std::make_unique<sim::jtag_device>(8, ID_NEAR_TDO));
}

TEST(SimJtag, TapFollowsTheStandardTransitions) {
  using s = sim::tap_state;
  // From Test-Logic-Reset through a whole DR and IR scan with pauses, then five TMS highs reset.
  const std::vector<std::pair<bool, s>> path = {
      {false, s::run_test_idle}, {true, s::select_dr},  {false, s::capture_dr}, {false, s::shift_dr},
      {true, s::exit1_dr},       {false, s::pause_dr},  {true, s::exit2_dr},    {false, s::shift_dr},
      {true, s::exit1_dr},       {true, s::update_dr},  {true, s::select_dr},   {true, s::select_ir},
      {false, s::capture_ir},    {true, s::exit1_ir},   {false, s::pause_ir},   {true, s::exit2_ir},
      {true, s::update_ir},      {false, s::run_test_idle}, {true, s::select_dr}, {true, s::select_ir},
      {true, s::test_logic_reset}, {true, s::test_logic_reset}};
  s state = s::test_logic_reset;
  for (size_t i = 0; i < path.size(); i++) {
    state = sim::tap_next_state(state, path[i].first);
    EXPECT_EQ(state, path[i].second) << "step " << i;
  }
  for (s from : {s::shift_dr, s::pause_ir, s::update_dr, s::capture_ir}) {
    s t = from;
    for (int i = 0; i < 5; i++) t = sim::tap_next_state(t, true);
    EXPECT_EQ(t, s::test_logic_reset);
  }
}

TEST(SimJtag, IdcodeScanReadsDevicesNearestTdoFirstThenTdiComesThrough) {
  sim::jtag_chain chain;
  two_devices(chain);
  reset_to_idle(chain);
  enter_shift(chain, false);
  std::vector<bool> tdi = bits_of(0xC0FFEE11, 32);
  tdi.resize(96, false);
  std::vector<bool> tdo = shift(chain, tdi);
  EXPECT_EQ(word(tdo, 0), ID_NEAR_TDO);
  EXPECT_EQ(word(tdo, 32), ID_NEAR_TDI);
  // The bits shifted in come out after both 32-bit IDCODE registers.
  EXPECT_EQ(word(tdo, 64), 0xC0FFEE11u);
}

TEST(SimJtag, IrCaptureLoadsOneZeroPatternAndBypassIsOneBitCapturingZero) {
  sim::jtag_chain chain;
  two_devices(chain);
  reset_to_idle(chain);
  enter_shift(chain, true);
  // Capture-IR: ...0001 in each register, the nearer-TDO device's 8 bits first; all ones go in.
  std::vector<bool> tdo = shift(chain, std::vector<bool>(12, true));
  EXPECT_EQ(tdo, (std::vector<bool>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  update_to_idle(chain);
  EXPECT_EQ(chain.devices[0]->ir, 0xFu);
  EXPECT_EQ(chain.devices[1]->ir, 0xFFu);

  // Both in BYPASS: two 1-bit registers, captured as 0, delay TDI by two cycles.
  enter_shift(chain, false);
  tdo = shift(chain, {1, 0, 1, 1, 0, 0});
  EXPECT_EQ(tdo, (std::vector<bool>{0, 0, 1, 0, 1, 1}));
  update_to_idle(chain);

  // Test-Logic-Reset brings IDCODE back.
  reset_to_idle(chain);
  enter_shift(chain, false);
  EXPECT_EQ(word(shift(chain, std::vector<bool>(32, false)), 0), ID_NEAR_TDO);
}

TEST(SimJtag, DeviceWithoutIdcodeSitsInBypassAfterReset) {
  sim::jtag_chain chain;
  chain.add(std::make_unique<sim::jtag_device>(4, ID_NEAR_TDI));
  chain.add(std::make_unique<sim::jtag_device>(5, 0));
  reset_to_idle(chain);
  enter_shift(chain, false);
  std::vector<bool> tdo = shift(chain, std::vector<bool>(33, false));
  EXPECT_FALSE(tdo[0]);
  EXPECT_EQ(word(tdo, 1), ID_NEAR_TDI);
}

TEST(SimJtag, EmptyChainFloatsHigh) {
  sim::jtag_chain chain;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(chain.clock(i % 2 == 0, false));
}

// A device with an 8-bit data register behind instruction 0x5.
class register_device : public sim::jtag_device {
 public:
  register_device() : jtag_device(4, ID_NEAR_TDI) {}
  int dr_length(uint32_t instruction) const override {
    return instruction == 0x5 ? 8 : jtag_device::dr_length(instruction);
  }
  std::vector<bool> capture_dr(uint32_t instruction) override {
    return instruction == 0x5 ? bits_of(value, 8) : jtag_device::capture_dr(instruction);
  }
  void update_dr(uint32_t instruction, const std::vector<bool> &bits) override {
    if (instruction != 0x5) return;
    value = 0;
    for (size_t i = 0; i < bits.size(); i++) value |= static_cast<uint32_t>(bits[i]) << i;
    updates++;
  }
  void update_ir(uint32_t instruction) override { instructions.push_back(instruction); }
  void idle_cycle() override { idles++; }
  uint32_t value = 0x3C;
  int updates = 0;
  int idles = 0;
  std::vector<uint32_t> instructions;
};

TEST(SimJtag, HooksSeeInstructionsDataAndIdleCycles) {
  sim::jtag_chain chain;
  auto owned = std::make_unique<register_device>();
  register_device &d = *owned;
  chain.add(std::move(owned));
  reset_to_idle(chain);
  enter_shift(chain, true);
  shift(chain, bits_of(0x5, 4));
  update_to_idle(chain);
  EXPECT_EQ(d.instructions, (std::vector<uint32_t>{0x5}));

  enter_shift(chain, false);
  std::vector<bool> tdo = shift(chain, bits_of(0xA5, 8));
  update_to_idle(chain);
  EXPECT_EQ(tdo, bits_of(0x3C, 8));
  EXPECT_EQ(d.value, 0xA5u);
  EXPECT_EQ(d.updates, 1);
  int before = d.idles;
  for (int i = 0; i < 3; i++) chain.clock(false, false);
  EXPECT_EQ(d.idles - before, 3);
}

// ---- The probe's JTAG commands ---------------------------------------------------------------

class SimProbeJtag : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bench::get().clear();
    two_devices(p.chain());
  }
  sim::probe p{sim::probe_config{}};
};

TEST_F(SimProbeJtag, JtagIdcodeReadsTheDeviceAtTheIndex) {
  ASSERT_EQ(p.process({0x02, 0x02}), (bytes{0x02, 0x02}));
  // TLR then Run-Test/Idle through the shared pins.
  ASSERT_EQ(p.process({0x12, 0x10, 0xFF, 0x00}), (bytes{0x12, 0x00}));
  EXPECT_EQ(p.process({0x16, 0x00}), (bytes{0x16, 0xFF}));  // chain not configured yet
  // Device 0 of DAP_JTAG_Configure is the one nearest TDO.
  ASSERT_EQ(p.process({0x15, 0x02, 0x08, 0x04}), (bytes{0x15, 0x00}));
  EXPECT_EQ(p.process({0x16, 0x00}), (bytes{0x16, 0x00, 0x43, 0xA0, 0x2B, 0x01}));
  EXPECT_EQ(p.process({0x16, 0x01}), (bytes{0x16, 0x00, 0x77, 0x04, 0xA0, 0x4B}));
  EXPECT_EQ(p.process({0x16, 0x02}), (bytes{0x16, 0xFF}));
  EXPECT_EQ(p.chain().devices[0]->state, sim::tap_state::run_test_idle);
}

TEST_F(SimProbeJtag, JtagSequenceCapturesTdoOfTheCapturingSequencesOnly) {
  // Reset (16 x TMS high), Run-Test/Idle, Select-DR, Capture-DR, Shift-DR, then 40 captured
  // cycles: the nearer device's IDCODE, then the first 8 bits of the other's.
  bytes req = {0x14, 5, 0x50, 0x00, 0x00, 0x01, 0x00, 0x41, 0x00, 0x02, 0x00, 0xA8, 0, 0, 0, 0, 0};
  bytes answer = p.process(req);
  EXPECT_EQ(answer, (bytes{0x14, 0x00, 0x43, 0xA0, 0x2B, 0x01, 0x77}));
}

TEST_F(SimProbeJtag, SwjSequenceClocksTheChainWithTdiHigh) {
  // TMS: 8 high (Test-Logic-Reset), then 0, 1, 0, 0 (Shift-DR) and 64 low: the 64 shifting
  // cycles push both IDCODEs out and fill the chain with the TDI level of a line sequence.
  ASSERT_EQ(p.process({0x12, 76, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}), (bytes{0x12, 0x00}));
  EXPECT_EQ(p.chain().devices[1]->state, sim::tap_state::shift_dr);
  EXPECT_EQ(p.process({0x14, 1, 0x88, 0x00}), (bytes{0x14, 0x00, 0xFF}));
}

}  // namespace
