// The virtual GD32F4xx on its own memory bus: keys, sector numbers, the program width, error
// bits, and the protection byte stored now and in force from the next reset.
#include <gtest/gtest.h>

#include <stdexcept>

#include "chips/gd32f4.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::gd32f4_chip;

constexpr uint32_t KEY = 0x40023C04;
constexpr uint32_t OBKEY = 0x40023C08;
constexpr uint32_t STAT = 0x40023C0C;
constexpr uint32_t CTL = 0x40023C10;
constexpr uint32_t OBCTL0 = 0x40023C14;
constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t AIRCR = 0xE000ED0C;

struct GD {
  // Virtual time is shared by all chips, so constructing a second GD in a test sets the clock back
  // for the first as well.
  explicit GD(const sim::chip_params &params = {}) : chip(params) { sim::reset_time(); }

  uint32_t rd(uint32_t addr) { return bus_read_ok(chip.bus, addr); }
  void wr(uint32_t addr, uint32_t v) { bus_write_ok(chip.bus, addr, 4, v); }
  // The first pair unlocks CTL, the second OBCTL0. The order within a pair matters, and the tests
  // call this again after a reset before they write to the controller.
  void open() {
    wr(KEY, 0x45670123);
    wr(KEY, 0xCDEF89AB);
    wr(OBKEY, 0x08192A3B);
    wr(OBKEY, 0x4C5D6E7F);
  }
  // Lets virtual time run until BUSY clears; returns FMC_STAT then.
  uint32_t settle() {
    sim::advance_us(30000000);
    return rd(STAT);
  }
  void reset() { wr(AIRCR, 0x05FA0004); }

  gd32f4_chip chip;
};

TEST(SimGd32f4, AWrongKeyLocksTheControllerUntilReset) {
  GD g;
  g.wr(KEY, 0x45670123);
  EXPECT_EQ(g.chip.bus.write(KEY, 4, 0x12345678), bus_status::fault);
  // Once a wrong key has been seen, even the correct pair from its start is refused.
  EXPECT_EQ(g.chip.bus.write(KEY, 4, 0x45670123), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(KEY, 4, 0xCDEF89AB), bus_status::fault);
  EXPECT_EQ(g.rd(CTL), 0x80000000u);  // still locked
  g.reset();
  g.open();
  EXPECT_EQ(g.rd(CTL), 0u);
  EXPECT_EQ(g.rd(OBCTL0) & 1, 0u);
}

TEST(SimGd32f4, SectorNumbersSelectTheSectorsOfTheLayout) {
  struct Case {
    uint32_t flash_kb, sn;
    uint32_t from, size;  // erased range; size 0: refused
  };
  // Sector numbers do not follow the addresses: 16 starts the second megabyte, while 12 to 15 are
  // the 256 KB sectors from 0x200000 on. A number beyond the chip's flash is refused.
  const Case cases[] = {
      {512, 0, 0x0, 0x4000},           {512, 4, 0x10000, 0x10000},     {512, 5, 0x20000, 0x20000},
      {3072, 16, 0x100000, 0x4000},    {3072, 21, 0x120000, 0x20000},  {3072, 12, 0x200000, 0x40000},
      {3072, 15, 0x2C0000, 0x40000},   {512, 12, 0, 0},                {512, 16, 0, 0},
      {512, 28, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.flash_kb << " KB, sector " << c.sn);
    // A fill of 0 makes the erased range stand out, and the bytes on both sides of it show whether
    // the erase went too far.
    GD g(sim::chip_params{{"flash_kb", std::to_string(c.flash_kb)}, {"fill", "0"}});
    g.open();
    // The number goes in from bit 3 up, with bit 1 for sector erase; the second write repeats both
    // and adds the start bit 16.
    g.wr(CTL, (c.sn << 3) | 2);
    g.wr(CTL, (c.sn << 3) | 0x10002);
    uint32_t stat = g.settle();
    if (c.size == 0) {
      EXPECT_EQ(stat & gd32f4_chip::STAT_ERRORS, gd32f4_chip::STAT_PGSERR);
      EXPECT_EQ(g.chip.flash.cells[0], 0x00);
      continue;
    }
    EXPECT_EQ(stat, gd32f4_chip::STAT_ENDF);
    EXPECT_TRUE(g.chip.flash.is_erased(c.from, c.size));
    if (c.from > 0) {
      EXPECT_EQ(g.chip.flash.cells[c.from - 1], 0x00);
    }
    // Sector 15 of the 3072 KB chip ends at 0x300000, the end of the flash, so it has no following
    // byte to check.
    if (c.from + c.size < g.chip.flash.size()) {
      EXPECT_EQ(g.chip.flash.cells[c.from + c.size], 0x00);
    }
  }
}

TEST(SimGd32f4, ProgrammingTakesTheWidthOfPszAndOnlyClearsBits) {
  struct Case {
    uint32_t ctl;
    int size;
    uint32_t error;
  };
  const Case cases[] = {
      {0x201, 4, 0},
      {0x101, 2, 0},
      {0x001, 1, 0},
      {0x101, 4, gd32f4_chip::STAT_PGMERR},
      {0x201, 1, gd32f4_chip::STAT_PGMERR},
      {0x301, 4, gd32f4_chip::STAT_PGMERR},  // 64 bits need the external supply
      {0x200, 4, gd32f4_chip::STAT_PGSERR},  // PG clear
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ctl << " " << c.size);
    // A new chip per row starts with an erased cell and no error bits from the row before.
    GD g;
    g.open();
    g.wr(CTL, c.ctl);
    // The mask keeps as many bytes as the access has: size 1 sends 0xA5, sizes 2 and 4 send
    // 0xA5A5. It is built in 64 bits because size 4 shifts by 32. The bus accepts a wrong width
    // too; the error appears only in STAT.
    bus_write_ok(g.chip.bus, FLASH + 4, c.size, 0x0000A5A5 & ((1ull << (8 * c.size)) - 1));
    EXPECT_EQ(g.settle() & gd32f4_chip::STAT_ERRORS, c.error);
    EXPECT_EQ(g.chip.flash.cells[4], c.error ? 0xFF : 0xA5);
  }
  GD g;
  g.open();
  g.wr(CTL, 0x201);
  g.wr(FLASH, 0x0F0F0F0F);
  g.settle();
  g.wr(FLASH, 0xFFFF00FF);
  g.settle();
  EXPECT_EQ(g.rd(FLASH), 0x0F0F000Fu);
}

TEST(SimGd32f4, AWriteWhileBusyIsASequenceErrorAndIsDropped) {
  GD g;
  g.open();
  g.wr(CTL, 0x201);
  g.wr(FLASH, 0x12345678);
  EXPECT_EQ(g.rd(STAT) & gd32f4_chip::STAT_BUSY, gd32f4_chip::STAT_BUSY);
  EXPECT_EQ(g.chip.bus.write(FLASH + 4, 4, 0x9ABCDEF0), bus_status::ok);  // not held
  EXPECT_EQ(g.settle(), gd32f4_chip::STAT_ENDF | gd32f4_chip::STAT_PGSERR);
  EXPECT_EQ(g.rd(FLASH), 0x12345678u);
  EXPECT_EQ(g.rd(FLASH + 4), 0xFFFFFFFFu);
}

TEST(SimGd32f4, TheProtectionByteIsStoredAtObStartAndInForceFromTheNextReset) {
  GD g(sim::chip_params{{"fill", "0"}});
  g.open();
  uint32_t o0 = g.rd(OBCTL0);
  // The protection byte is bits 8 to 15 of OBCTL0. It is written first on its own, then again with
  // bit 1, which starts the programming; the other bits keep the values read before.
  g.wr(OBCTL0, o0 | 0xFF00);
  g.wr(OBCTL0, o0 | 0xFF02);
  EXPECT_EQ(g.settle() & gd32f4_chip::STAT_ERRORS, 0u);
  EXPECT_EQ(bus_read_ok(g.chip.bus, 0x1FFFC001, 1), 0xFFu);
  EXPECT_EQ(g.rd(FLASH), 0u);  // not yet in force
  g.reset();
  uint32_t value;
  EXPECT_EQ(g.chip.bus.read(FLASH, 4, value), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(FLASH, 4, 0), bus_status::fault);

  // Back to none: the option programming mass-erases the flash while it runs.
  g.open();
  o0 = g.rd(OBCTL0);
  g.wr(OBCTL0, (o0 & ~0xFF00u) | 0xAA00);
  g.wr(OBCTL0, (o0 & ~0xFF00u) | 0xAA02);
  // This must be read before settle(), which lets the operation finish.
  EXPECT_NE(g.rd(STAT) & gd32f4_chip::STAT_BUSY, 0u);
  EXPECT_EQ(g.settle() & gd32f4_chip::STAT_ERRORS, 0u);
  // The cells are inspected directly because protection stays in force until the reset, and a bus
  // read would fault.
  EXPECT_TRUE(g.chip.flash.is_erased(0, g.chip.flash.size()));
  EXPECT_TRUE(g.chip.protected_now());
  g.reset();
  EXPECT_FALSE(g.chip.protected_now());
  EXPECT_EQ(g.rd(FLASH), 0xFFFFFFFFu);
}

TEST(SimGd32f4, OptionWritesNeedTheOptionKeysAndHighProtectionIsForEver) {
  GD g;
  // open() is left out here, so the option register is still locked when it is written.
  uint32_t o0 = g.rd(OBCTL0);
  g.wr(OBCTL0, (o0 & ~0xFF03u) | 0x5502);  // option bytes locked: ignored
  g.settle();
  EXPECT_EQ(g.chip.spc_stored(), 0xAA);

  GD high(sim::chip_params{{"spc", "0xCC"}});
  high.open();
  o0 = high.rd(OBCTL0);
  high.wr(OBCTL0, (o0 & ~0xFF00u) | 0xAA02);
  // With 0xCC stored, even unlocked options cannot lower the protection: the attempt ends in WPERR
  // and the byte stays.
  EXPECT_EQ(high.settle() & gd32f4_chip::STAT_ERRORS, gd32f4_chip::STAT_WPERR);
  EXPECT_EQ(high.chip.spc_stored(), 0xCC);
}

TEST(SimGd32f4, StateCarriesTheOptionsAndRefusesAnotherFlashSize) {
  GD g(sim::chip_params{{"spc", "0xBB"}});
  sim::chip_state state;
  g.chip.save(state);
  gd32f4_chip again(sim::chip_params{});
  // Loading puts the saved protection byte in force at once, without a reset, and replaces the
  // default the new chip was built with.
  again.load(state);
  EXPECT_TRUE(again.protected_now());
  gd32f4_chip bigger(sim::chip_params{{"flash_kb", "1024"}});
  EXPECT_THROW(bigger.load(state), std::invalid_argument);
  EXPECT_THROW(gd32f4_chip(sim::chip_params{{"flash_kb", "100"}}), std::invalid_argument);
}

}  // namespace
