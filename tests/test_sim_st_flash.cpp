// The virtual ST-style chips on their own memory bus: option words stored at OPTSTRT (or the
// PY32 trigger) and in force only at an option reload or a power-on, the STM32G4 banks, the
// STM32WB55 secure area, the PY32 page buffer, and the state files they refuse.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chips/py32f0.h"
#include "chips/stm32g0.h"
#include "chips/stm32g4.h"
#include "chips/stm32wb55.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::st_flash_chip;

constexpr uint32_t FLASH = 0x08000000;

// A chip of a model with its flash interface at regs, accessed as the debugger would.
struct Bench {
  Bench(const char *model, const sim::chip_params &params, uint32_t regs_base)
      : owned(sim::make_chip(model, params)), chip(dynamic_cast<st_flash_chip &>(*owned)), regs(regs_base) {
    sim::reset_time();
  }

  uint32_t rd(uint32_t addr) { return bus_read_ok(chip.bus, addr); }
  void wr(uint32_t addr, uint32_t v) { bus_write_ok(chip.bus, addr, 4, v); }
  bus_status read_status(uint32_t addr) {
    uint32_t v = 0;
    return chip.bus.read(addr, 4, v);
  }
  uint32_t sr() { return rd(regs + 0x10); }
  void cr(uint32_t v) { wr(regs + 0x14, v); }

  void unlock() {
    wr(regs + 0x08, 0x45670123);
    wr(regs + 0x08, 0xCDEF89AB);
    wr(regs + 0x0C, 0x08192A3B);
    wr(regs + 0x0C, 0x4C5D6E7F);
    cr(0);
  }
  // Lets virtual time run until BSY clears.
  void settle() {
    for (int i = 0; i < 1000000 && (sr() & st_flash_chip::SR_BSY1); i++) sim::advance_us(100);
  }
  void pulse_reset_line() {
    chip.core.set_reset_line(false);
    chip.core.set_reset_line(true);
  }

  std::unique_ptr<sim::chip> owned;
  st_flash_chip &chip;
  uint32_t regs;
};

TEST(SimStFlash, OptionsAreStoredAtOptstrtAndInForceOnlyAtAReloadOrPowerOn) {
  enum class event { reset_line, sysresetreq, obl_launch, power_on };
  struct Case {
    event e;
    bool in_force;
  };
  for (const Case &c : {Case{event::reset_line, false}, Case{event::sysresetreq, false}, Case{event::obl_launch, true},
                        Case{event::power_on, true}}) {
    SCOPED_TRACE(static_cast<int>(c.e));
    Bench b("stm32g0", {}, sim::stm32g0::FLASH_REGS);
    b.unlock();
    b.wr(0x4002202C, 0x00010000);  // WRP1AR: pages 0 and 1
    EXPECT_EQ(b.rd(0x4002202C), 0x00010000u);  // the register reads back what was written
    EXPECT_EQ(b.rd(0x1FFF7818), 0x000000FFu);  // not stored yet
    b.cr(st_flash_chip::CR_OPTSTRT);
    EXPECT_EQ(b.sr() & st_flash_chip::SR_BSY1, st_flash_chip::SR_BSY1);
    b.settle();
    EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, 0u);
    EXPECT_EQ(b.rd(0x1FFF7818), 0x00010000u);
    EXPECT_EQ(b.rd(0x1FFF781C), 0xFFFEFFFFu);  // with its complement

    switch (c.e) {
      case event::reset_line: b.pulse_reset_line(); break;
      case event::sysresetreq: b.wr(0xE000ED0C, 0x05FA0004); break;
      case event::obl_launch: b.cr(st_flash_chip::CR_OBL_LAUNCH); break;
      case event::power_on: b.chip.power_on(); break;
    }
    EXPECT_EQ(b.rd(0x4002202C), c.in_force ? 0x00010000u : 0x000000FFu);
    EXPECT_EQ(b.chip.options.in_force[sim::stm32g0::WRP1AR], c.in_force ? 0x00010000u : 0x000000FFu);
    EXPECT_EQ(b.chip.flash_cr(), 0xC0000000u);  // every one of them resets the controller

    // Write protection follows the words in force.
    b.unlock();
    b.cr((1u << 3) | 0x2);
    b.cr((1u << 3) | 0x10002);
    b.settle();
    EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, c.in_force ? st_flash_chip::SR_WRPERR : 0u);
  }
}

// The write of OBL_LAUNCH is acknowledged; once its packet is over the debug port is back in
// its reset state, so the next packet (the probe's check of the write) goes unanswered.
TEST(SimStFlash, OblLaunchResetsTheDebugPortAfterTheWrite) {
  for (const char *model : {"stm32g0", "py32f0"}) {
    SCOPED_TRACE(model);
    Bench b(model, {}, 0x40022000);
    b.unlock();
    sim::debug_port &dp = b.chip.dp;
    auto send = [&b, &dp](uint8_t request, uint32_t data) {
      sim::swd_ack ack = dp.transfer(request, data);
      b.chip.dp_accessed();  // as the wire calls it after each packet
      return ack;
    };
    EXPECT_EQ(send(0x02, 0), sim::swd_ack::ok);           // DPIDR read: out of the reset state
    EXPECT_EQ(send(0x04, 0x50000000), sim::swd_ack::ok);  // CTRL/STAT: debug and system power up
    EXPECT_EQ(send(0x01, 0x23000002), sim::swd_ack::ok);  // CSW: words
    EXPECT_EQ(send(0x05, 0x40022014), sim::swd_ack::ok);  // TAR: FLASH_CR
    EXPECT_EQ(send(0x0D, st_flash_chip::CR_OBL_LAUNCH), sim::swd_ack::ok);
    EXPECT_TRUE(dp.in_reset_state());
    EXPECT_EQ(send(0x0E, 0), sim::swd_ack::none);  // RDBUFF
    EXPECT_EQ(b.chip.flash_cr(), st_flash_chip::CR_LOCK | st_flash_chip::CR_OPTLOCK);
  }
}

TEST(SimStFlash, OptionWritesNeedTheOptionKeysAndOblLaunchToo) {
  Bench b("stm32g4", {}, sim::stm32g4::FLASH_REGS);
  b.wr(0x40022008, 0x45670123);
  b.wr(0x40022008, 0xCDEF89AB);  // LOCK clear, OPTLOCK still set
  b.wr(0x40022030, 0x00020001);
  EXPECT_EQ(b.rd(0x40022030), 0x000000FFu);
  b.cr(st_flash_chip::CR_OPTSTRT);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, st_flash_chip::SR_PGSERR | st_flash_chip::SR_OPTVERR);
  b.cr(st_flash_chip::CR_OBL_LAUNCH);  // ignored while OPTLOCK is set: no reset
  EXPECT_NE(b.chip.flash_cr() & st_flash_chip::CR_LOCK, st_flash_chip::CR_LOCK);
}

TEST(SimStFlash, ReadProtectionRegressionMassErasesWhileTheOptionsAreProgrammed) {
  Bench b("stm32g4", {{"rdp", "0xBB"}}, sim::stm32g4::FLASH_REGS);
  b.chip.flash.cells.assign(b.chip.flash.size(), 0x00);
  EXPECT_EQ(b.read_status(FLASH), bus_status::fault);
  b.unlock();
  b.wr(0x40022020, (b.rd(0x40022020) & ~0xFFu) | 0xAA);
  b.cr(st_flash_chip::CR_OPTSTRT);
  sim::advance_us(sim::stm32g4::OPTION_PROGRAM_US);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_BSY1, st_flash_chip::SR_BSY1);  // the mass erase comes on top
  sim::advance_us(sim::stm32g4::MASS_ERASE_US);
  EXPECT_EQ(b.sr() & (st_flash_chip::SR_BSY1 | st_flash_chip::SR_ERRORS), 0u);
  EXPECT_TRUE(b.chip.flash.is_erased(0, b.chip.flash.size()));
  EXPECT_TRUE(b.chip.read_protected());  // still level 1 until the options are loaded
  b.cr(st_flash_chip::CR_OBL_LAUNCH);
  EXPECT_FALSE(b.chip.read_protected());
  EXPECT_EQ(b.rd(FLASH), 0xFFFFFFFFu);
}

TEST(SimStFlash, StateOfAnotherFlashSizeIsRefused) {
  struct Case {
    const char *model;
    sim::chip_params bigger;
  };
  const Case cases[] = {
      {"stm32g0", {{"flash_kb", "64"}}},
      {"stm32g4", {{"idcode", "0x10006469"}, {"flash_kb", "256"}}},
      {"stm32wb55", {{"flash_kb", "512"}}},
      {"py32f0", {{"idcode", "0x20220064"}}},
  };
  for (const Case &c : cases) {
    std::unique_ptr<sim::chip> a = sim::make_chip(c.model, {{"rdp", "0xBB"}});
    sim::chip_state state;
    a->save(state);
    std::unique_ptr<sim::chip> same = sim::make_chip(c.model, {});
    same->load(state);
    EXPECT_TRUE(dynamic_cast<st_flash_chip &>(*same).read_protected()) << c.model;
    std::unique_ptr<sim::chip> other = sim::make_chip(c.model, c.bigger);
    EXPECT_THROW(other->load(state), std::invalid_argument) << c.model;
  }
}

// In dual-bank mode a page erase selects the bank with BKER and the page within the bank with
// PNB (bits 9:3; bit 10 is not a page bit); in single-bank mode pages are 4 KB.
TEST(SimStm32g4, PageEraseFollowsTheBankModeInForce) {
  struct Case {
    const char *dbank;
    uint32_t cr;         // PER with the page selection
    uint32_t erased_at;  // cell offset of the erased page
    uint32_t size;
  };
  const Case cases[] = {
      {"1", (5u << 3) | 0x2, 5 * 2048, 2048},
      {"1", (5u << 3) | (1u << 11) | 0x2, 0x40000 + 5 * 2048, 2048},
      {"1", (128u << 3) | 0x2, 0, 2048},  // page 128 "unchanged" erases page 0 of bank 1
      {"0", (5u << 3) | 0x2, 5 * 4096, 4096},
      {"0", (100u << 3) | 0x2, 100 * 4096, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "dbank " << c.dbank << " cr 0x" << std::hex << c.cr);
    Bench b("stm32g4", {{"dbank", c.dbank}}, sim::stm32g4::FLASH_REGS);
    b.chip.flash.cells.assign(b.chip.flash.size(), 0x00);
    b.unlock();
    b.cr(c.cr);
    b.cr(c.cr | 0x10000);
    b.settle();
    EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, 0u);
    EXPECT_TRUE(b.chip.flash.is_erased(c.erased_at, c.size));
    std::vector<uint8_t> cells = b.chip.flash.cells;
    std::fill(cells.begin() + c.erased_at, cells.begin() + c.erased_at + c.size, 0x00);
    EXPECT_EQ(cells, std::vector<uint8_t>(b.chip.flash.size(), 0x00)) << "another page changed";
  }
}

TEST(SimStm32g4, SmallerDualBankPartsHaveAGapBeforeBank2) {
  Bench b("stm32g4", {{"flash_kb", "256"}}, sim::stm32g4::FLASH_REGS);
  b.chip.flash.cells[0x1FFFC] = 0x11;  // the last word of bank 1
  b.chip.flash.cells[0x20000] = 0x22;  // the first word of bank 2
  EXPECT_EQ(b.rd(FLASH + 0x1FFFC) & 0xFF, 0x11u);
  EXPECT_EQ(b.read_status(FLASH + 0x20000), bus_status::fault);
  EXPECT_EQ(b.read_status(FLASH + 0x3FFFC), bus_status::fault);
  EXPECT_EQ(b.rd(0x08040000) & 0xFF, 0x22u);
  EXPECT_EQ(b.read_status(0x08060000), bus_status::fault);

  // Bank 2 has 64 pages; MER2 erases it alone.
  b.chip.flash.cells.assign(b.chip.flash.size(), 0x00);
  b.unlock();
  b.cr((64u << 3) | (1u << 11) | 0x2);
  b.cr((64u << 3) | (1u << 11) | 0x10002);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, st_flash_chip::SR_PGSERR);
  b.wr(0x40022010, st_flash_chip::SR_ERRORS);
  b.cr(sim::stm32g4::CR_MER2);
  b.cr(sim::stm32g4::CR_MER2 | 0x10000);
  b.settle();
  EXPECT_TRUE(b.chip.flash.is_erased(0x20000, 0x20000));
  EXPECT_EQ(b.chip.flash.cells[0x1FFFF], 0x00);

  // Single-bank mode, in force after an option reload: one contiguous bank.
  b.wr(0x40022020, b.rd(0x40022020) & ~sim::stm32g4::OPTR_DBANK);
  b.cr(st_flash_chip::CR_OPTSTRT);
  b.settle();
  EXPECT_EQ(b.read_status(FLASH + 0x20000), bus_status::fault);  // not yet in force
  b.cr(st_flash_chip::CR_OBL_LAUNCH);
  EXPECT_EQ(b.rd(FLASH + 0x20000), 0xFFFFFFFFu);
  EXPECT_EQ(b.rd(0x40022020) & sim::stm32g4::OPTR_DBANK, 0u);
}

TEST(SimStm32g4, PartsWithOneBankKeepTheDbankBitAtZero) {
  Bench b("stm32g4", {{"idcode", "0x10006468"}}, sim::stm32g4::FLASH_REGS);
  EXPECT_EQ(b.rd(0x1FFF75E0) & 0xFFFF, 128u);
  EXPECT_EQ(b.rd(0x40022020) & sim::stm32g4::OPTR_DBANK, 0u);
  b.unlock();
  b.wr(0x40022020, 0xFFEFF8AA);
  EXPECT_EQ(b.rd(0x40022020), 0xFFAFF8AAu);
  b.chip.flash.cells.assign(b.chip.flash.size(), 0x00);
  b.cr((63u << 3) | 0x2);
  b.cr((63u << 3) | 0x10002);
  b.settle();
  EXPECT_TRUE(b.chip.flash.is_erased(63 * 2048, 2048));
}

TEST(SimStm32wb55, TheSecureAreaIsOutOfTheDebuggersReach) {
  Bench b("stm32wb55", {{"sfsa", "0xF0"}}, sim::stm32wb55::FLASH_REGS);
  constexpr uint32_t SECURE = 0xF0 * 4096;
  EXPECT_EQ(b.rd(0x58004080) & 0x1FF, 0xF0u);
  EXPECT_EQ(b.read_status(FLASH + SECURE - 4), bus_status::ok);
  EXPECT_EQ(b.read_status(FLASH + SECURE), bus_status::fault);
  EXPECT_EQ(b.chip.bus.write(FLASH + SECURE, 4, 0), bus_status::fault);
  EXPECT_EQ(b.read_status(SECURE), bus_status::fault);  // nor through the boot alias

  b.unlock();
  b.wr(0x58004080, 0x00000100);  // SFR belongs to the wireless core: unchanged
  EXPECT_EQ(b.rd(0x58004080) & 0x1FF, 0xF0u);
  for (uint32_t cr : {(0xF0u << 3) | 0x2, 0x4u}) {  // a secure page, a mass erase
    b.cr(cr);
    b.cr(cr | 0x10000);
    EXPECT_EQ(b.sr() & st_flash_chip::SR_ERRORS, st_flash_chip::SR_WRPERR);
    b.wr(0x58004010, st_flash_chip::SR_ERRORS);
  }

  // CFGBSY while a double word waits for its second word, BSY and CFGBSY while it programs.
  b.cr(0x1);
  b.wr(FLASH, 0x11111111);
  EXPECT_EQ(b.sr(), st_flash_chip::SR_CFGBSY);
  b.wr(FLASH + 4, 0x22222222);
  EXPECT_EQ(b.sr(), st_flash_chip::SR_BSY1 | st_flash_chip::SR_CFGBSY);
  b.settle();
  EXPECT_EQ(b.rd(FLASH + 4), 0x22222222u);

  Bench open("stm32wb55", {{"fsd", "1"}}, sim::stm32wb55::FLASH_REGS);
  EXPECT_EQ(open.read_status(FLASH + 0xFFFFC), bus_status::ok);
}

TEST(SimPy32f0, EraseStartsWithAWriteIntoTheFlashAndAPageNeedsPgstrtAndItsLastWord) {
  Bench b("py32f0", {}, sim::py32f0::FLASH_REGS);
  EXPECT_EQ(b.rd(0x40015800), 0x60001000u);
  b.chip.flash.cells.assign(b.chip.flash.size(), 0x00);
  b.unlock();

  b.cr(0x2);  // PER: nothing happens until the write into the page
  EXPECT_TRUE(!b.chip.flash.is_erased(0x80, 0x80));
  b.wr(FLASH + 0x84, 0);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_BSY1, st_flash_chip::SR_BSY1);
  b.settle();
  EXPECT_TRUE(b.chip.flash.is_erased(0x80, 0x80));
  EXPECT_EQ(b.chip.flash.cells[0x7F], 0x00);
  EXPECT_EQ(b.chip.flash.cells[0x100], 0x00);

  // The whole page written without PGSTRT programs nothing.
  b.cr(0x1);
  for (uint32_t w = 0; w < 32; w++) b.wr(FLASH + 0x80 + 4 * w, w);
  b.settle();
  EXPECT_TRUE(b.chip.flash.is_erased(0x80, 0x80));
  // 31 words, PGSTRT, then the last word.
  for (uint32_t w = 0; w < 31; w++) b.wr(FLASH + 0x80 + 4 * w, w);
  b.cr(0x80001);
  b.wr(FLASH + 0xFC, 0x12345678);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_BSY1, st_flash_chip::SR_BSY1);
  sim::advance_us(sim::py32f0::PAGE_PROGRAM_US);
  EXPECT_EQ(b.sr(), 0u);
  EXPECT_EQ(b.rd(FLASH + 0x84), 1u);
  EXPECT_EQ(b.rd(FLASH + 0xFC), 0x12345678u);
  EXPECT_EQ(b.chip.flash_cr() & sim::py32f0::CR_PGSTRT, 0u);

  // MER erases all; write-protected sectors (a WRPR bit clear) refuse erase and programming.
  Bench p("py32f0", {{"wrpr", "0xFFFD"}}, sim::py32f0::FLASH_REGS);
  p.unlock();
  p.cr(0x2);
  p.wr(FLASH + 0x1000, 0);
  EXPECT_EQ(p.sr(), st_flash_chip::SR_WRPERR);
  p.wr(0x40022010, st_flash_chip::SR_WRPERR);
  p.cr(0x4);
  p.wr(FLASH, 0);
  EXPECT_EQ(p.sr(), st_flash_chip::SR_WRPERR);
}

TEST(SimPy32f0, TheTriggerWordProgramsTheOptionsAndTheyReadBackWithTheirComplement) {
  Bench b("py32f0", {{"idcode", "0x20220064"}}, sim::py32f0::FLASH_REGS);
  EXPECT_EQ(b.chip.flash.size(), 24u * 1024);
  EXPECT_EQ(b.rd(0x1FFF0E80), 0x0F55F0AAu);
  b.unlock();
  b.wr(0x40022020, 0xABCD12EE);
  EXPECT_EQ(b.rd(0x40022020), 0x000012EEu);  // 16 bits
  b.cr(0x20000);  // OPTSTRT alone programs nothing
  b.settle();
  EXPECT_EQ(b.rd(0x1FFF0E80), 0x0F55F0AAu);
  b.wr(0x40022080, 0);
  EXPECT_EQ(b.sr() & st_flash_chip::SR_BSY1, st_flash_chip::SR_BSY1);
  b.settle();
  EXPECT_EQ(b.rd(0x1FFF0E80), 0xED1112EEu);
  EXPECT_FALSE(b.chip.read_protected());  // until the options are loaded
  b.cr(st_flash_chip::CR_OBL_LAUNCH);
  EXPECT_TRUE(b.chip.read_protected());
  EXPECT_EQ(b.read_status(FLASH), bus_status::fault);

  // The trigger without OPTSTRT does nothing.
  b.unlock();
  b.wr(0x40022024, 0x1234);
  b.wr(0x40022080, 0);
  b.settle();
  EXPECT_EQ(b.rd(0x1FFF0E84) & 0xFFFF, 0xFFE0u);
}

}  // namespace

namespace {

// What a debugger's configuration scripts touch beside the flash controller: the debug unit's
// freeze registers keep what is written, the clock controller starts at its reset values and
// returns to them at a system reset, and the core is the family's Cortex-M4.
TEST(SimStFlash, DebugFreezeAndClockRegistersAnswerAsOnTheChip) {
  struct row {
    const char *model;
    uint32_t dbgmcu;       // DBGMCU_IDCODE; DBGMCU_CR follows it
    uint32_t last_freeze;  // the last debug configuration register
    uint32_t clock;        // RCC_CR (RCU_CTL)
    uint32_t clock_reset;
    uint32_t dpidr;
    uint32_t cpuid;
  };
  constexpr uint32_t M0P = 0x410CC601, M4 = 0x410FC241;
  for (const row &r : {row{"stm32g0", 0x40015800, 0x4001580C, 0x40021000, 0x00000500, 0x0BC11477, M0P},
                       row{"stm32g4", 0xE0042000, 0xE0042010, 0x40021000, 0x00000500, 0x2BA01477, M4},
                       row{"stm32wb55", 0xE0042000, 0xE0042050, 0x58000000, 0x00000061, 0x6BA02477, M4},
                       row{"gd32f4", 0xE0042000, 0xE004200C, 0x40023800, 0x00000083, 0x2BA01477, M4}}) {
    SCOPED_TRACE(r.model);
    sim::reset_time();
    std::unique_ptr<sim::chip> chip = sim::make_chip(r.model, {});
    EXPECT_EQ(chip->dpidr, r.dpidr);
    EXPECT_EQ(chip->core.cpuid, r.cpuid);
    bus_write_ok(chip->bus, r.dbgmcu + 4, 4, 0x00000006);  // DBG_STOP, DBG_STANDBY
    bus_write_ok(chip->bus, r.last_freeze, 4, 0x00001800);
    EXPECT_EQ(bus_read_ok(chip->bus, r.dbgmcu + 4), 0x00000006u);
    EXPECT_EQ(bus_read_ok(chip->bus, r.last_freeze), 0x00001800u);
    EXPECT_EQ(bus_read_ok(chip->bus, r.clock), r.clock_reset);
    bus_write_ok(chip->bus, r.clock + 2, 1, 0x01);  // HSEON, in a byte lane of its own
    EXPECT_EQ(bus_read_ok(chip->bus, r.clock), r.clock_reset | 0x10000);
    chip->core.set_reset_line(false);
    chip->core.set_reset_line(true);
    EXPECT_EQ(bus_read_ok(chip->bus, r.clock), r.clock_reset);
    EXPECT_EQ(bus_read_ok(chip->bus, r.last_freeze), 0x00001800u) << "the debug unit keeps its settings";
  }
}

}  // namespace
