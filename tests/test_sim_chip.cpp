// The bench's Cortex-M debug registers and reset behaviour, and the chip registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "chips/generic.h"
#include "sim_bus_fixture.h"

namespace {

constexpr uint32_t DHCSR = 0xE000EDF0, DEMCR = 0xE000EDFC, AIRCR = 0xE000ED0C;
// These flags share the upper half of DHCSR with the write key 0xA05F: a write carries the key
// there, a read returns the status.
constexpr uint32_t S_REGRDY = 1u << 16, S_HALT = 1u << 17, S_RESET_ST = 1u << 25;

class SimCore : public ::testing::Test {
 protected:
  SimCore() : chip(sim::chip_params{{"ram_kb", "1"}}) {
    // The callback captures the fixture and counts resets. Both members are initialized before
    // this body runs, so the counter is ready for the first call.
    chip.core.on_system_reset = [this] { system_resets++; };
  }
  uint32_t rd(uint32_t addr) { return bus_read_ok(chip.bus, addr); }
  void wr(uint32_t addr, uint32_t v) { bus_write_ok(chip.bus, addr, 4, v); }

  sim::generic_chip chip;
  int system_resets = 0;
};

TEST_F(SimCore, DhcsrNeedsItsKeyAndReportsHalt) {
  wr(DHCSR, 0x00000003);  // no key: ignored
  EXPECT_FALSE(chip.core.halted());
  EXPECT_FALSE(chip.core.debug_enabled());
  wr(DHCSR, 0xA05F0003);
  EXPECT_TRUE(chip.core.halted());
  EXPECT_EQ(rd(DHCSR) & (S_HALT | S_REGRDY | 3u), S_HALT | S_REGRDY | 3u);
  wr(DHCSR, 0xA05F0001);  // resume, debug still enabled
  EXPECT_FALSE(chip.core.halted());
  EXPECT_EQ(rd(DHCSR) & (S_HALT | 3u), 1u);
  // The rest of the System Control Space exists and reads 0.
  EXPECT_EQ(rd(0xE000E010), 0u);
  EXPECT_EQ(rd(0xE000ED00), chip.core.cpuid);
}

TEST_F(SimCore, SysresetreqHaltsAtTheResetVectorOnlyWithTheCatch) {
  const struct {
    const char *what;
    uint32_t dhcsr;
    uint32_t demcr;
    bool halted;
  } cases[] = {
      {"debug and vector catch", 0xA05F0003, 1, true},
      {"vector catch without debug", 0xA05F0000, 1, false},
      {"debug without vector catch", 0xA05F0001, 0, false},
  };
  // One chip serves all rows, so each row writes both registers to replace what the row before
  // left behind.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    wr(DHCSR, c.dhcsr);
    wr(DEMCR, c.demcr);
    // With the flag cleared here, the check after the AIRCR write can only be met by this row's
    // own reset.
    rd(DHCSR);  // clear S_RESET_ST
    const int before = system_resets;
    // The upper half is the key 0x05FA and bit 2 requests the reset; the write after the loop
    // sends the same bit without the key.
    wr(AIRCR, 0x05FA0004);
    EXPECT_EQ(system_resets, before + 1);
    EXPECT_EQ(chip.core.halted(), c.halted);
    EXPECT_NE(rd(DHCSR) & S_RESET_ST, 0u);
    EXPECT_EQ(rd(DHCSR) & S_RESET_ST, 0u) << "S_RESET_ST clears when read";
    EXPECT_EQ(rd(DEMCR), c.demcr) << "DEMCR survives a system reset";
  }
  const int before = system_resets;
  wr(AIRCR, 0x00000004);  // no key
  EXPECT_EQ(system_resets, before);
  EXPECT_EQ(rd(AIRCR) >> 16, 0xFA05u);
}

TEST_F(SimCore, ResetLineAndResetExtension) {
  wr(DHCSR, 0xA05F0003);
  wr(DEMCR, 1);
  // The first argument is the level of nRESET. Low puts the core in reset, but the system reset is
  // counted only when the line rises again.
  chip.on_pins(false, true, true);
  EXPECT_TRUE(chip.core.in_reset());
  EXPECT_FALSE(chip.core.halted());
  EXPECT_EQ(rd(DEMCR), 1u) << "the debug registers stay reachable in reset";
  EXPECT_EQ(system_resets, 0);
  chip.on_pins(true, true, true);
  EXPECT_EQ(system_resets, 1);
  EXPECT_FALSE(chip.core.in_reset());
  EXPECT_TRUE(chip.core.halted());

  // Held by a reset extension: nRESET rising resets the system but the core stays in reset.
  chip.on_pins(false, true, true);
  // The hold is set while nRESET is still low, so the rising edge finds it in place and the core
  // never gets to run in between.
  chip.core.hold_in_reset(true);
  chip.on_pins(true, true, true);
  EXPECT_TRUE(chip.core.in_reset());
  EXPECT_FALSE(chip.core.halted());
  EXPECT_EQ(rd(DHCSR) & S_HALT, 0u);
  // Debug enable and the vector catch were kept through the reset, so the core halts as soon as
  // the hold ends.
  chip.core.hold_in_reset(false);
  EXPECT_FALSE(chip.core.in_reset());
  EXPECT_TRUE(chip.core.halted());

  // Unlike a system reset, this one clears DHCSR's enable and DEMCR, so nothing is left to halt
  // the core.
  chip.core.power_on_reset();
  EXPECT_FALSE(chip.core.debug_enabled());
  EXPECT_EQ(chip.core.demcr(), 0u);
  EXPECT_FALSE(chip.core.halted());
}

TEST(SimChip, GenericChipFromTheRegistry) {
  auto names = sim::chip_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "generic"), names.end());
  // An unknown name gives a null pointer, not an exception.
  EXPECT_EQ(sim::make_chip("no-such-chip", {}), nullptr);

  auto c = sim::make_chip("generic", {{"ram_kb", "2"}, {"dpidr", "0x0BC12477"}, {"targetid", "0x01002927"},
                                      {"instance", "1"}, {"multidrop", "1"}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dpidr, 0x0BC12477u);
  EXPECT_EQ(c->targetid, 0x01002927u);
  EXPECT_EQ(c->instance, 1u);
  EXPECT_TRUE(c->multidrop);
  uint32_t v = 0;
  // 2 KB from 0x20000000 make 0x200007FC the last word and 0x20000800 the first address outside.
  EXPECT_EQ(c->bus.write(0x200007FC, 4, 0xCAFEF00D), sim::bus_status::ok);
  EXPECT_EQ(c->bus.read(0x200007FC, 4, v), sim::bus_status::ok);
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_EQ(c->bus.read(0x20000800, 4, v), sim::bus_status::fault);
  EXPECT_EQ(c->bus.read(0x00000000, 4, v), sim::bus_status::fault);

  for (const char *bad : {"", "12k", "0x100000000", "-1"}) {
    SCOPED_TRACE(bad);
    // The default of 64 stands in only for a missing key; a value that is present but malformed,
    // negative or above 32 bits throws.
    EXPECT_THROW(sim::param_u32({{"ram_kb", bad}}, "ram_kb", 64), std::invalid_argument);
  }
  // A leading 0 selects octal, so "010" is 8.
  EXPECT_EQ(sim::param_u32({{"ram_kb", "010"}}, "ram_kb", 64), 8u);
  EXPECT_EQ(sim::param_u32({}, "ram_kb", 64), 64u);
}

}  // namespace
