// The bench's SWD wire: which line sequences bring a chip's link up, and which leave it silent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "chips/generic.h"
#include "sim_link.h"
#include "swd_wire.h"

using namespace sim_link;
using sim::swd_ack;

namespace {

constexpr uint32_t DPV1_ID = 0x0BC11477;
constexpr uint32_t DPV2_ID = 0x0BC12477;
constexpr uint32_t TARGETID = 0x01002927;

// Chip parameters travel as text, so the numbers are written in decimal. The defaults give a
// single-drop chip; instance tells apart chips with the same TARGETID on a multi-drop bus.
std::unique_ptr<sim::generic_chip> make(uint32_t dpidr, bool multidrop = false, uint32_t instance = 0) {
  sim::chip_params p{{"dpidr", std::to_string(dpidr)}, {"targetid", std::to_string(TARGETID)},
                     {"instance", std::to_string(instance)}, {"multidrop", multidrop ? "1" : "0"}, {"ram_kb", "1"}};
  return std::make_unique<sim::generic_chip>(p);
}

swd_ack read_dpidr(sim::swd_wire &w, uint32_t &id) { return read(w, DP_READ_DPIDR, id); }

TEST(SimWire, DpV1LinkComesUpOnlyAfterTheExactSequence) {
  struct silent_case {
    const char *what;
    std::function<void(sim::swd_wire &)> send;
  };
  const silent_case cases[] = {
      {"nothing sent", [](sim::swd_wire &) {}},
      {"line reset and idle, still in JTAG mode", [](sim::swd_wire &w) { line_reset(w); idle(w, 8); }},
      {"switch without the line reset after it",
       [](sim::swd_wire &w) { line_reset(w); swj(w, {0x9E, 0xE7}, 16); idle(w, 8); }},
      {"switch after only 49 cycles high",
       [](sim::swd_wire &w) {
         // Seven bytes hold 56 ones but only the first 49 bits are sent, one short of the 50 high
         // cycles a line reset needs. The switch code after it is therefore not accepted, although
         // the rest of the sequence is complete.
         swj(w, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 49);
         swj(w, {0x9E, 0xE7}, 16);
         line_reset(w);
         idle(w, 8);
       }},
      {"no idle cycles after the final line reset",
       [](sim::swd_wire &w) { line_reset(w); swj(w, {0x9E, 0xE7}, 16); line_reset(w); }},
      {"one idle cycle only",
       [](sim::swd_wire &w) { line_reset(w); swj(w, {0x9E, 0xE7}, 16); line_reset(w); idle(w, 1); }},
      {"the SWD-to-JTAG code instead", [](sim::swd_wire &w) { line_reset(w); swj(w, {0x3C, 0xE7}, 16); line_reset(w); idle(w, 8); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new wire and chip for each case, because the link state depends on everything sent before.
    sim::swd_wire w;
    auto chip = make(DPV1_ID);
    w.add(chip.get());
    c.send(w);
    uint32_t id = 0;
    EXPECT_EQ(read_dpidr(w, id), swd_ack::none);
    EXPECT_EQ(w.selected(), nullptr);
  }

  sim::swd_wire w;
  auto chip = make(DPV1_ID);
  w.add(chip.get());
  dpv1_sequence(w);
  uint32_t id = 0;
  ASSERT_EQ(read_dpidr(w, id), swd_ack::ok);
  EXPECT_EQ(id, DPV1_ID);
  EXPECT_TRUE(power_up(w));

  // Back to JTAG: the link drops; the version-1 sequence raises it again.
  jtag_sequence(w);
  // The same read was answered just before, so the silence comes from the switch back to JTAG.
  EXPECT_EQ(read_dpidr(w, id), swd_ack::none);
  dpv1_sequence(w);
  EXPECT_EQ(read_dpidr(w, id), swd_ack::ok);
}

TEST(SimWire, AfterALineResetOnlyADpidrReadIsAnswered) {
  sim::swd_wire w;
  auto chip = make(DPV1_ID);
  w.add(chip.get());
  dpv1_sequence(w);
  // Powering up here matters for the end of the test, which checks that the power bits outlive the
  // line resets.
  ASSERT_TRUE(power_up(w));
  uint32_t v = 0;
  EXPECT_EQ(read(w, DP_READ_CTRL_STAT, v), swd_ack::ok);

  // A line reset puts the DP back in its reset state; a CTRL/STAT read gets no answer, and the
  // DP stays deaf (even to DPIDR) until the next line reset.
  line_reset(w);
  idle(w, 2);
  EXPECT_EQ(read(w, DP_READ_CTRL_STAT, v), swd_ack::none);
  EXPECT_EQ(read_dpidr(w, v), swd_ack::none);
  // A new line reset gives the ABORT write its own chance: after the refused read above, the DP
  // would have stayed silent to anything.
  line_reset(w);
  idle(w, 2);
  EXPECT_EQ(write(w, DP_WRITE_ABORT, 0x1E), swd_ack::none);

  line_reset(w);
  idle(w, 2);
  // Reading DPIDR first is what opens the DP to other registers; the same CTRL/STAT read failed
  // above without it.
  EXPECT_EQ(read_dpidr(w, v), swd_ack::ok);
  EXPECT_EQ(read(w, DP_READ_CTRL_STAT, v), swd_ack::ok);
  // The top four bits are the request and acknowledge flags of the debug and system power domains.
  EXPECT_EQ(v & 0xF0000000u, 0xF0000000u) << "power requests and acknowledges survive a line reset";
}

TEST(SimWire, MultiDropChipWakesFromDormantOnlyWithAlertAndActivationCode) {
  struct silent_case {
    const char *what;
    std::function<void(sim::swd_wire &)> send;
  };
  const silent_case cases[] = {
      {"the version-1 sequence", [](sim::swd_wire &w) { dpv1_sequence(w); targetsel(w, TARGETID, parity(TARGETID)); }},
      {"wrong activation code (0x1B)",
       [](sim::swd_wire &w) { dpv2_wake(w, 0xB0, 0xF1); targetsel(w, TARGETID, parity(TARGETID)); }},
      {"activation code without the 4 low cycles",
       [](sim::swd_wire &w) {
         // Bits go out lowest first. After 8 high cycles and the 16 alert bytes comes 0x1A
         // directly, 18 bytes or 144 bits. The valid form is 0xA0, 0xF1: its low nibble 0 is the
         // four low cycles, then A and 1 make up 0x1A. With 0xB0 the code becomes 0x1B, as in the
         // case before.
         swj(w, {0xFF, 0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3, 0xA2, 0x0E, 0xBC, 0x19,
                 0x1A},
             144);
         line_reset(w);
         targetsel(w, TARGETID, parity(TARGETID));
       }},
      {"alert without the cycles high before it",
       [](sim::swd_wire &w) {
         // Only the first byte differs from a proper wake-up: 0x00 where 8 high cycles belong. The
         // tail is a valid line reset, since the F of 0xF1, five 0xFF bytes and 0x3F give 4 + 40 +
         // 6 = 50 high cycles followed by 2 low ones.
         swj(w, {0x00, 0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3, 0xA2, 0x0E, 0xBC, 0x19,
                 0xA0, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F},
             200);
         targetsel(w, TARGETID, parity(TARGETID));
       }},
      {"woken but never selected", [](sim::swd_wire &w) { dpv2_wake(w); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::swd_wire w;
    auto chip = make(DPV2_ID, true);
    w.add(chip.get());
    c.send(w);
    uint32_t id = 0;
    EXPECT_EQ(read_dpidr(w, id), swd_ack::none);
  }

  sim::swd_wire w;
  auto chip = make(DPV2_ID, true);
  w.add(chip.get());
  dpv2_sequence(w, TARGETID);
  uint32_t id = 0;
  ASSERT_EQ(read_dpidr(w, id), swd_ack::ok);
  EXPECT_EQ(id, DPV2_ID);
  EXPECT_TRUE(power_up(w));

  // Every line reset deselects it until TARGETSEL names it again.
  line_reset(w);
  idle(w, 2);
  EXPECT_EQ(read_dpidr(w, id), swd_ack::none);
  targetsel(w, TARGETID, parity(TARGETID));
  EXPECT_EQ(read_dpidr(w, id), swd_ack::ok);
}

TEST(SimWire, TargetselPicksOneChipOfAMultiDropBus) {
  auto core0 = make(DPV2_ID, true, 0);
  auto core1 = make(DPV2_ID, true, 1);
  // The three chips share DPIDR and TARGETID and differ only in the instance, which TARGETSEL
  // carries in its top four bits: 0x1 picks core1 and 0xF picks rescue.
  auto rescue = make(DPV2_ID, true, 0xF);
  sim::swd_wire w;
  w.add(core0.get());
  w.add(core1.get());
  w.add(rescue.get());
  // A single wake-up reaches all chips, as they listen to the same wire; after it only the
  // selection changes.
  dpv2_wake(w);

  // The second chip is picked first, so a wire that simply chose the first one added would fail.
  const struct {
    uint32_t id;
    sim::chip *expected;
  } picks[] = {{TARGETID | 0x10000000, core1.get()}, {TARGETID, core0.get()}, {TARGETID | 0xF0000000, rescue.get()}};
  for (const auto &p : picks) {
    SCOPED_TRACE(p.id);
    targetsel(w, p.id, parity(p.id));
    EXPECT_EQ(w.selected(), p.expected);
    uint32_t id = 0;
    EXPECT_EQ(read_dpidr(w, id), swd_ack::ok);
    EXPECT_TRUE(power_up(w));
  }

  // The rescue chip is still selected from the last pick, so the first miss also shows that a
  // failed TARGETSEL drops the old selection. The last case flips bit 12, the lowest bit of the
  // part number, turning 0x1002 into 0x1003.
  const struct {
    const char *what;
    uint32_t id;
    uint8_t parity_byte;
  } misses[] = {
      {"wrong parity", TARGETID | 0x10000000, static_cast<uint8_t>(parity(TARGETID | 0x10000000) ^ 1)},
      {"no such instance", TARGETID | 0x20000000, parity(TARGETID | 0x20000000)},
      {"other part number", TARGETID ^ 0x00001000, parity(TARGETID ^ 0x00001000)},
  };
  for (const auto &m : misses) {
    SCOPED_TRACE(m.what);
    targetsel(w, m.id, m.parity_byte);
    EXPECT_EQ(w.selected(), nullptr);
    uint32_t id = 0;
    EXPECT_EQ(read_dpidr(w, id), swd_ack::none);
  }
}

TEST(SimWire, TargetselIsNeverAcknowledgedAsATransfer) {
  sim::swd_wire w;
  auto chip = make(DPV2_ID, true);
  w.add(chip.get());
  dpv2_wake(w);
  line_reset(w);
  idle(w, 2);
  // 0x0C is the TARGETSEL address. No chip drives the acknowledge bits for it, so an ordinary
  // write sees no answer and selects nothing; the other tests use targetsel for this reason.
  EXPECT_EQ(write(w, 0x0C, TARGETID), swd_ack::none);
  EXPECT_EQ(w.selected(), nullptr);
}

}  // namespace
