// The virtual M480 on its own memory bus: register protection, ISP commands and their fail
// flag, the writes a running command ignores, and the security lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "chips/m480.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::m480_chip;

constexpr uint32_t REGLCTL = 0x40000100;
constexpr uint32_t ISPCTL = 0x4000C000;
constexpr uint32_t ISPADDR = 0x4000C004;
constexpr uint32_t ISPDAT = 0x4000C008;
constexpr uint32_t ISPCMD = 0x4000C00C;
constexpr uint32_t ISPTRG = 0x4000C010;
constexpr uint32_t REG_1C = 0x4000C01C;
constexpr uint32_t ISPSTS = 0x4000C040;
constexpr uint32_t MPDAT0 = 0x4000C080;
constexpr uint32_t MPDAT1 = 0x4000C084;
constexpr uint32_t AIRCR = 0xE000ED0C;

// Virtual time is global and construction resets it, so don't build a second M480 while the first
// runs a command.
struct M480 {
  explicit M480(const sim::chip_params &params = {}) : chip(params) { sim::reset_time(); }

  uint32_t rd(uint32_t addr) { return bus_read_ok(chip.bus, addr); }
  void wr(uint32_t addr, uint32_t v) { bus_write_ok(chip.bus, addr, 4, v); }
  void open() {
    for (uint32_t key : {0x59u, 0x16u, 0x88u}) wr(REGLCTL, key);
  }
  // Runs a command to its end; returns whether the fail flag is set afterwards.
  bool command(uint32_t cmd, uint32_t addr, uint32_t data = 0) {
    wr(ISPCMD, cmd);
    wr(ISPADDR, addr);
    wr(ISPDAT, data);
    // The trigger goes last because a write to ISPADDR gets a wait status once a command runs.
    wr(ISPTRG, 1);
    sim::advance_us(1000000);
    EXPECT_EQ(rd(ISPTRG), 0u);
    // The flag is only read here; after a failure the caller clears it through ISPCTL before
    // judging the next command.
    return (rd(ISPSTS) & 0x40) != 0;
  }
  // AIRCR needs 0x05FA in its upper half to accept the write; bit 2 requests the reset. Protection
  // closes again, so callers must reopen it.
  void reset() { wr(AIRCR, 0x05FA0004); }

  m480_chip chip;
};

TEST(SimM480, TheProtectedRegistersOpenOnlyWithTheKeysInARow) {
  M480 m;
  m.wr(ISPCTL, 0x09);
  EXPECT_EQ(m.rd(ISPCTL), 0u);
  // The keys appear in order, but the 0x00 before 0x88 breaks the run, so the ISPCTL write below
  // is dropped.
  for (uint32_t key : {0x59u, 0x16u, 0x00u, 0x88u}) m.wr(REGLCTL, key);
  m.wr(ISPCTL, 0x09);
  EXPECT_EQ(m.rd(ISPCTL), 0u);
  m.open();
  EXPECT_EQ(m.rd(REGLCTL), 1u);
  m.wr(ISPCTL, 0x09);
  EXPECT_EQ(m.rd(ISPCTL), 0x09u);
  m.reset();
  EXPECT_EQ(m.rd(REGLCTL), 0u);
  EXPECT_EQ(m.rd(ISPCTL), 0u);
}

TEST(SimM480, RefusedCommandsSetTheFailFlagAndDoNothing) {
  struct Case {
    const char *what;
    uint32_t ispctl, cmd, addr;
  };
  // The first three rows each miss one enable bit: 0x08 lacks 0x01 (ISP), 0x11 lacks 0x08 (main
  // flash), 0x09 lacks 0x10 (configuration).
  const Case cases[] = {
      {"ISP disabled", 0x08, 0x22, 0x1000},
      {"main flash update not enabled", 0x11, 0x22, 0x1000},
      {"configuration update not enabled", 0x09, 0x21, 0x300000},
      {"page outside the flash", 0x09, 0x22, 0x80000},
      {"misaligned page", 0x09, 0x22, 0x1004},
      {"bank erase off a bank start", 0x09, 0x23, 0x1000},
      {"chip erase without its enable", 0x09, 0x26, 0x0},
      {"read outside flash and configuration", 0x01, 0x00, 0x00400000},
      {"unknown command", 0x09, 0x25, 0x0},
  };
  for (const Case &c : cases) {
    // A fresh chip per row stops a failure carrying over, and cells filled with 0 would reveal a
    // wrongly run erase as 0xFF.
    M480 m(sim::chip_params{{"fill", "0"}});
    m.open();
    m.wr(ISPCTL, c.ispctl);
    EXPECT_TRUE(m.command(c.cmd, c.addr)) << c.what;
    EXPECT_EQ(m.rd(ISPCTL) & 0x40, 0x40u) << c.what;
    EXPECT_EQ(m.chip.flash.cells[0x1000], 0x00) << c.what;
    // Writing 1 to ISPFF clears it.
    m.wr(ISPCTL, c.ispctl | 0x40);
    EXPECT_EQ(m.rd(ISPSTS) & 0x40, 0u) << c.what;
  }
}

TEST(SimM480, ProgrammingAndsTheDataIntoTheCells) {
  M480 m;
  m.open();
  m.wr(ISPCTL, 0x09);
  EXPECT_FALSE(m.command(0x21, 0x100, 0x12345678));
  // 0x12345678 & 0x02301670 equals the requested data, so this passes; ANDing 0xFFFFFFFF next
  // leaves the word unchanged, which differs from the request and fails.
  EXPECT_FALSE(m.command(0x21, 0x100, 0x02301670));  // only clears bits: no fail
  EXPECT_EQ(m.rd(0x100), 0x02301670u);
  EXPECT_TRUE(m.command(0x21, 0x100, 0xFFFFFFFF));  // cannot set bits back: a program fail
  EXPECT_EQ(m.rd(0x100), 0x02301670u);
  // 0x49 is the enables 0x09 plus 0x40, which clears the failure just provoked.
  m.wr(ISPCTL, 0x49);
  EXPECT_FALSE(m.command(0x22, 0x0));
  EXPECT_EQ(m.rd(0x100), 0xFFFFFFFFu);
}

// A 64-bit program step, set up and triggered; it runs for two word program times.
void start_step(M480 &m, uint32_t addr, uint32_t data0, uint32_t data1) {
  m.wr(ISPCMD, 0x61);
  m.wr(ISPADDR, addr);
  m.wr(MPDAT0, data0);
  m.wr(MPDAT1, data1);
  m.wr(ISPTRG, 1);
}

TEST(SimM480, WritesToTheIspRegistersWhileAStepRunsAreIgnoredAndFail) {
  M480 m;
  m.open();
  m.wr(ISPCTL, 0x09);
  start_step(m, 0x200, 0x11111111, 0x22222222);
  EXPECT_EQ(m.rd(ISPTRG), 1u);
  // Neither held nor taken: the bus answers at once, the register keeps its value, the fail
  // flag is raised, and a second trigger starts nothing.
  m.wr(ISPADDR, 0x208);
  m.wr(ISPTRG, 1);
  EXPECT_EQ(m.rd(ISPADDR), 0x200u);
  EXPECT_EQ(m.rd(ISPSTS) & 0x41, 0x41u);
  // The data registers lie outside that range: the step still running takes what they hold at
  // its end. A read of the flash waits for it.
  m.wr(MPDAT1, 0x33333333);
  uint32_t value;
  EXPECT_EQ(m.chip.bus.read(0x200, 4, value), bus_status::wait);
  sim::advance_us(2 * m480_chip::WORD_PROGRAM_US);
  EXPECT_EQ(m.rd(ISPTRG), 0u);
  EXPECT_EQ(m.rd(0x200), 0x11111111u);
  EXPECT_EQ(m.rd(0x204), 0x33333333u);
  EXPECT_EQ(m.rd(0x208), 0xFFFFFFFFu);
  EXPECT_EQ(m.chip.command_log.size(), 1u);
}

TEST(SimM480, AWornWordFailsWhenItsStepEnds) {
  M480 m(sim::chip_params{{"worn_at", "0x1FFC"}});
  m.open();
  m.wr(ISPCTL, 0x09);
  start_step(m, 0x1FF0, 0x12345678, 0x12345678);  // the word before: programs
  sim::advance_us(2 * m480_chip::WORD_PROGRAM_US);
  start_step(m, 0x1FF8, 0x12345678, 0x12345678);
  EXPECT_EQ(m.rd(ISPSTS) & 0x41, 0x01u);  // running, no fail yet
  sim::advance_us(2 * m480_chip::WORD_PROGRAM_US);
  EXPECT_EQ(m.rd(ISPSTS) & 0x41, 0x40u);
  EXPECT_EQ(m.rd(0x1FF4), 0x12345678u);
  EXPECT_EQ(m.rd(0x1FF8), 0xFFFFFFFFu);
}

TEST(SimM480, TheFailFlagParameterSetsItAtEveryReset) {
  M480 m(sim::chip_params{{"ispff", "1"}});
  EXPECT_EQ(m.rd(ISPSTS) & 0x40, 0x40u);
  m.open();
  m.wr(ISPCTL, 0x49);
  EXPECT_EQ(m.rd(ISPSTS) & 0x40, 0u);
  m.reset();
  EXPECT_EQ(m.rd(ISPSTS) & 0x40, 0x40u);
}

TEST(SimM480, TheSecurityLockComesInForceAtResetAndTheChipEraseReleasesIt) {
  M480 m(sim::chip_params{{"fill", "0"}});
  m.open();
  m.wr(ISPCTL, 0x11);
  EXPECT_FALSE(m.command(0x21, 0x300000, 0xFFFFFFFD));
  // Clearing bit 1 of configuration word 0 does not lock at once: flash stays readable until the
  // reset.
  EXPECT_FALSE(m.chip.secured());
  EXPECT_EQ(m.rd(0x0), 0u);
  m.reset();
  EXPECT_TRUE(m.chip.secured());
  uint32_t value;
  EXPECT_EQ(m.chip.bus.read(0x0, 4, value), bus_status::fault);

  m.open();
  m.wr(ISPCTL, 0x09);
  // Without this enable command 0x26 fails; with it the erase also restores the configuration word
  // and unlocks without another reset.
  m.wr(REG_1C, 1);
  EXPECT_FALSE(m.command(0x26, 0x0));
  EXPECT_FALSE(m.chip.secured());
  EXPECT_EQ(m.rd(0x0), 0xFFFFFFFFu);
  EXPECT_EQ(m.chip.config_word(0), 0xFFFFFFFFu);
}

TEST(SimM480, StateCarriesTheLockAndRefusesAnotherFlashSize) {
  M480 m(sim::chip_params{{"config0", "0xFFFFFFFD"}});
  m.chip.flash.cells[7] = 0x42;
  sim::chip_state state;
  m.chip.save(state);
  // Default parameters leave this chip unlocked, so the lock seen after load comes from the saved
  // state.
  m480_chip again(sim::chip_params{});
  again.load(state);
  EXPECT_TRUE(again.secured());
  EXPECT_EQ(again.flash.cells[7], 0x42);
  m480_chip smaller(sim::chip_params{{"flash_kb", "256"}});
  EXPECT_THROW(smaller.load(state), std::invalid_argument);
}

}  // namespace
