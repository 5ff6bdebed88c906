// The virtual STM32G0 on its own memory bus: identification, keys, busy stalls, error bits and
// the flash cells behind the controller.
#include <gtest/gtest.h>

#include "chips/stm32g0.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::stm32g0;

constexpr uint32_t KEYR = 0x40022008;
constexpr uint32_t OPTKEYR = 0x4002200C;
constexpr uint32_t SR = 0x40022010;
constexpr uint32_t CR = 0x40022014;
constexpr uint32_t FLASH = 0x08000000;

// Each test builds its own chip, and construction also sets the virtual clock back. The clock is
// shared, so building a second G0 inside a test resets time for the first one too; do that only
// once the first has no timed operation left to check.
struct G0 {
  explicit G0(const sim::chip_params &params = {}) : chip(params) { sim::reset_time(); }

  // rd and wr are for accesses that must succeed. Where a stall or a fault is the expected answer,
  // the tests call chip.bus directly and compare the returned status.
  uint32_t rd(uint32_t addr) { return bus_read_ok(chip.bus, addr); }
  void wr(uint32_t addr, uint32_t v) { bus_write_ok(chip.bus, addr, 4, v); }

  // Takes a freshly reset controller from CR 0xC0000000 to 0. Within each pair the order of the
  // keys counts, and after a wrong key the sequence has no effect until the next reset.
  void unlock() {
    wr(KEYR, 0x45670123);
    wr(KEYR, 0xCDEF89AB);
    wr(OPTKEYR, 0x08192A3B);
    wr(OPTKEYR, 0x4C5D6E7F);
    wr(CR, 0);
  }
  // Lets virtual time run until BSY clears.
  void settle() {
    // The loop gives up after 1000000 steps of 10 us, 10 s of virtual time, so a controller that
    // stays busy cannot hang the test. It reports nothing in that case, and callers check SR
    // themselves.
    for (int i = 0; i < 1000000 && (rd(SR) & stm32g0::SR_BSY1); i++) sim::advance_us(10);
  }
  // The caller must have set PG in CR and cleared old error flags. The lower word has to go first,
  // since the second write is what starts the programming.
  void program(uint32_t addr, uint32_t lo, uint32_t hi) {
    wr(addr, lo);
    wr(addr + 4, hi);
    settle();
  }
  // The page number sits from bit 3 up, PER is bit 1 and STRT bit 16: page 2 gives 0x12, then
  // 0x10012 to start. PER and the page number stay in CR afterwards, so CR must be rewritten
  // before programming.
  void erase_page(uint32_t page) {
    wr(CR, (page << 3) | 0x2);
    wr(CR, (page << 3) | 0x10002);
    settle();
  }

  stm32g0 chip;
};

TEST(SimStm32g0, IdentificationStaysReadableUnderReadOutProtection) {
  struct Case {
    uint32_t rdp;
    bus_status flash_access;
  };
  for (const Case &c : {Case{0xAA, bus_status::ok}, Case{0xBB, bus_status::fault}, Case{0x55, bus_status::fault}}) {
    G0 g(sim::chip_params{{"idcode", "0x10016466"}, {"flash_kb", "64"}, {"rdp", std::to_string(c.rdp)}});
    EXPECT_EQ(g.rd(0x40015800), 0x10016466u);
    // The low half is the flash size in KB, 64 = 0x40; the upper half reads as ones.
    EXPECT_EQ(g.rd(0x1FFF75E0), 0xFFFF0040u);
    EXPECT_EQ(g.rd(0x1FFF7800) & 0xFF, c.rdp);
    uint32_t v = 0;
    EXPECT_EQ(g.chip.bus.read(FLASH, 4, v), c.flash_access);
    EXPECT_EQ(g.chip.bus.read(0, 4, v), c.flash_access);  // the boot alias
    // PG is not set here, yet an unprotected chip still answers ok: a refused flash write shows up
    // in SR, not as a bus status.
    EXPECT_EQ(g.chip.bus.write(FLASH, 4, 0), c.flash_access);
  }
}

TEST(SimStm32g0, KeysOpenTheControllerAndAWrongKeyLocksItUntilReset) {
  G0 g;
  // Bit 31 is LOCK and bit 30 is OPTLOCK, so both locks are closed after reset.
  EXPECT_EQ(g.rd(CR), 0xC0000000u);
  g.wr(CR, 0x2);  // ignored while locked
  EXPECT_EQ(g.rd(CR), 0xC0000000u);

  g.wr(KEYR, 0x45670123);
  g.wr(KEYR, 0xCDEF89AB);
  EXPECT_EQ(g.rd(CR), 0x40000000u);
  g.wr(CR, 0);  // OPTLOCK is cleared by its keys only
  EXPECT_EQ(g.rd(CR), 0x40000000u);
  g.wr(OPTKEYR, 0x08192A3B);
  g.wr(OPTKEYR, 0x4C5D6E7F);
  EXPECT_EQ(g.rd(CR), 0u);
  g.wr(CR, 0x80000000);  // LOCK locks the options too
  EXPECT_EQ(g.rd(CR), 0xC0000000u);

  // A wrong second key: bus error, and even the right keys do nothing until a reset.
  g.chip.core.power_on_reset();
  g.wr(KEYR, 0x45670123);
  EXPECT_EQ(g.chip.bus.write(KEYR, 4, 0x12345678), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(KEYR, 4, 0x45670123), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(KEYR, 4, 0xCDEF89AB), bus_status::fault);
  EXPECT_EQ(g.rd(CR), 0xC0000000u);
  g.chip.core.power_on_reset();
  g.unlock();
  EXPECT_EQ(g.rd(CR), 0u);

  // A wrong option key leaves OPTLOCK set until a reset.
  g.chip.core.power_on_reset();
  g.wr(KEYR, 0x45670123);
  g.wr(KEYR, 0xCDEF89AB);
  // The second option key arrives first, which spoils the attempt; the correct pair that follows
  // is then ignored. These writes go through wr because, unlike a wrong KEYR key, they are not
  // expected to fault.
  g.wr(OPTKEYR, 0x4C5D6E7F);
  g.wr(OPTKEYR, 0x08192A3B);
  g.wr(OPTKEYR, 0x4C5D6E7F);
  g.wr(CR, 0);
  EXPECT_EQ(g.rd(CR), 0x40000000u);
}

TEST(SimStm32g0, DoubleWordProgrammingStallsTheBusAndOnlyClearsBits) {
  G0 g;
  g.unlock();
  g.wr(CR, 0x1);
  g.wr(FLASH + 0x10, 0x11223344);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_CFGBSY, stm32g0::SR_CFGBSY);  // waiting for the second word
  // Had the first word been stored at once, this cell would hold 0x44, the low byte of 0x11223344.
  EXPECT_EQ(g.chip.flash.cells[0x10], 0xFF);
  g.wr(FLASH + 0x14, 0x55667788);  // starts the programming
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_BSY1, stm32g0::SR_BSY1);
  uint32_t v = 0;
  EXPECT_EQ(g.chip.bus.read(FLASH + 0x10, 4, v), bus_status::wait);
  EXPECT_EQ(g.chip.bus.write(FLASH + 0x18, 4, 0), bus_status::wait);
  sim::advance_us(stm32g0::PROGRAM_US);
  EXPECT_EQ(g.rd(SR), 0u);
  EXPECT_EQ(g.rd(FLASH + 0x10), 0x11223344u);
  EXPECT_EQ(g.rd(FLASH + 0x14), 0x55667788u);

  // A programmed double word refuses new data but accepts all zeros.
  g.program(FLASH + 0x10, 0xFFFFFFFF, 0x00000000);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_PROGERR);
  // The upper word was sent as zero, which could have been stored over any content. It is
  // unchanged because the double word is refused as a whole when either half is not acceptable.
  EXPECT_EQ(g.rd(FLASH + 0x14), 0x55667788u);
  // Error flags are cleared by writing ones to them. Without this the next programming would be
  // refused with PGSERR.
  g.wr(SR, stm32g0::SR_ERRORS);
  g.program(FLASH + 0x10, 0, 0);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, 0u);
  EXPECT_EQ(g.rd(FLASH + 0x10), 0u);
}

TEST(SimStm32g0, ProgrammingErrorsSetTheirBits) {
  struct Case {
    const char *what;
    uint32_t cr;
    std::vector<std::pair<uint32_t, int>> writes;  // address offset and size, in order
    uint32_t error;
  };
  const Case cases[] = {
      {"without PG", 0x0, {{0, 4}, {4, 4}}, stm32g0::SR_PGSERR},
      {"PG with PER", 0x3, {{0, 4}, {4, 4}}, stm32g0::SR_PGSERR},
      {"not a word", 0x1, {{0, 2}}, stm32g0::SR_SIZERR},
      {"second half first", 0x1, {{4, 4}}, stm32g0::SR_PGAERR},
      {"words of two double words", 0x1, {{0, 4}, {12, 4}}, stm32g0::SR_PGAERR},
      {"same word twice", 0x1, {{0, 4}, {0, 4}}, stm32g0::SR_PGAERR},
  };
  for (const Case &c : cases) {
    G0 g;
    g.unlock();
    g.wr(CR, c.cr);
    for (auto [offset, size] : c.writes) EXPECT_EQ(g.chip.bus.write(FLASH + offset, size, 0), bus_status::ok);
    g.settle();
    EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, c.error) << c.what;
    // The writes carry zeros, so any cell they reached would no longer read 0xFF. Sixteen bytes
    // cover both double words, including the one that offset 12 falls in.
    EXPECT_TRUE(g.chip.flash.is_erased(0, 16)) << c.what;

    // With an error flag left set, the next operation is refused too; clearing it lets it run.
    g.wr(CR, 0x1);
    g.program(FLASH + 0x100, 0, 0);
    // Only PGSERR is compared because the flag from the first mistake is still set beside it.
    EXPECT_EQ(g.rd(SR) & stm32g0::SR_PGSERR, stm32g0::SR_PGSERR) << c.what;
    g.wr(SR, stm32g0::SR_ERRORS);
    g.program(FLASH + 0x100, 0, 0);
    EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, 0u) << c.what;
    EXPECT_EQ(g.rd(FLASH + 0x100), 0u) << c.what;
  }
}

TEST(SimStm32g0, PageAndMassEraseTakeTheirTimeAndTouchOnlyTheirCells) {
  G0 g;
  // Zeros everywhere make an erase visible: erased cells turn to 0xFF and spared ones stay 0x00.
  g.chip.flash.cells.assign(g.chip.flash.size(), 0x00);
  g.unlock();

  g.wr(CR, (1u << 3) | 0x2);
  g.wr(CR, (1u << 3) | 0x10002);
  EXPECT_EQ(g.rd(CR), 0x1000Au);  // STRT stays set while busy
  uint32_t v = 0;
  EXPECT_EQ(g.chip.bus.read(FLASH, 4, v), bus_status::wait);
  // Still busy one microsecond before the end, free at the end. This holds only as long as bus
  // accesses themselves take no virtual time.
  sim::advance_us(stm32g0::PAGE_ERASE_US - 1);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_BSY1, stm32g0::SR_BSY1);
  sim::advance_us(1);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_BSY1, 0u);
  EXPECT_EQ(g.rd(CR), 0xAu);
  EXPECT_TRUE(g.chip.flash.is_erased(2048, 2048));
  // Page 1 covers bytes 2048 to 4095, so this cell and the next one checked are its direct
  // neighbours.
  EXPECT_EQ(g.chip.flash.cells[2047], 0x00);
  EXPECT_EQ(g.chip.flash.cells[4096], 0x00);

  // PER and MER1 together, STRT with neither, or a start while busy: sequence errors.
  for (uint32_t bad : {0x10006u, 0x10000u}) {
    g.wr(SR, stm32g0::SR_ERRORS);
    g.wr(CR, bad);
    EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_PGSERR) << std::hex << bad;
  }
  g.wr(SR, stm32g0::SR_ERRORS);
  g.wr(CR, 0x10002);
  // Page 0 is still being erased when page 3 is requested. The request only raises the flag: the
  // running erase completes and page 3 keeps its zeros.
  g.wr(CR, (3u << 3) | 0x10002);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_PGSERR);
  g.settle();
  EXPECT_TRUE(g.chip.flash.is_erased(0, 2048));
  EXPECT_EQ(g.chip.flash.cells[3 * 2048], 0x00);
  g.wr(SR, stm32g0::SR_ERRORS);

  g.wr(CR, 0x4);
  g.wr(CR, 0x10004);
  sim::advance_us(stm32g0::MASS_ERASE_US);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_BSY1, 0u);
  EXPECT_TRUE(g.chip.flash.is_erased(0, g.chip.flash.size()));
}

TEST(SimStm32g0, WriteProtectedPagesRefuseEraseAndProgramming) {
  // The low half of the value is the first protected page and the high half the last, both
  // included.
  G0 g(sim::chip_params{{"wrp1a", "0x00030002"}});  // pages 2 and 3
  g.unlock();
  g.erase_page(2);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_WRPERR);
  g.wr(SR, stm32g0::SR_ERRORS);
  // erase_page left PER set, and PG together with PER would give PGSERR instead of the WRPERR
  // wanted here.
  g.wr(CR, 0x1);
  g.program(FLASH + 3 * 2048, 0, 0);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_WRPERR);
  g.wr(SR, stm32g0::SR_ERRORS);
  g.program(FLASH + 4 * 2048, 0, 0);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, 0u);
  g.wr(CR, 0x4);
  g.wr(CR, 0x10004);
  // One protected page is enough to refuse a mass erase entirely. The flag is there without any
  // time passing, and page 4, outside the protected range, keeps its programmed zeros.
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_WRPERR);
  EXPECT_EQ(g.rd(FLASH + 4 * 2048), 0u);
}

TEST(SimStm32g0, StuckBusyNeverClears) {
  G0 g(sim::chip_params{{"stuck_busy", "1"}});
  g.unlock();
  g.wr(CR, 0x4);
  g.wr(CR, 0x10004);
  // settle would stop after 10 s of virtual time, so the test moves the clock a full minute
  // itself.
  sim::advance_us(60'000'000);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_BSY1, stm32g0::SR_BSY1);
}

TEST(SimStm32g0, ResetLineHoldsAllButTheCoreDebugRegisters) {
  G0 g;
  // false pulls the reset line low, which puts the core in reset; true releases it.
  g.chip.core.set_reset_line(false);
  uint32_t v = 0;
  EXPECT_EQ(g.chip.bus.read(0x40015800, 4, v), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(KEYR, 4, 0x45670123), bus_status::fault);
  EXPECT_EQ(g.chip.bus.write(0xE000EDFC, 4, 1), bus_status::ok);
  g.chip.core.set_reset_line(true);
  EXPECT_EQ(g.rd(0x40015800), 0x20006460u);

  // Sleeping firmware: the bus answers while the core is in reset or halted, not while it runs.
  G0 s(sim::chip_params{{"firmware_sleeps", "1"}});
  EXPECT_EQ(s.chip.bus.read(0xE000EDF0, 4, v), bus_status::fault);
  s.chip.core.set_reset_line(false);
  // 0xA05F is the key DHCSR demands in its upper half, and bit 0 enables debug. With the reset
  // vector catch set in DEMCR next, the core halts on release before the firmware can go to sleep.
  EXPECT_EQ(s.chip.bus.write(0xE000EDF0, 4, 0xA05F0001), bus_status::ok);
  EXPECT_EQ(s.chip.bus.write(0xE000EDFC, 4, 1), bus_status::ok);
  s.chip.core.set_reset_line(true);
  EXPECT_TRUE(s.chip.core.halted());
  EXPECT_EQ(s.rd(0x40015800), 0x20006460u);
}

TEST(SimStm32g0, FlashAndOptionBytesSurviveSaveAndLoad) {
  G0 a(sim::chip_params{{"rdp", "0xBB"}});
  a.chip.flash.cells[5] = 0x42;
  sim::chip_state state;
  a.chip.save(state);

  G0 b;
  b.chip.load(state);
  EXPECT_EQ(b.chip.flash.cells[5], 0x42);
  EXPECT_TRUE(b.chip.read_protected());
  // The word at 0x1FFF7804 is the complement of the option word before it, and loading a state
  // must keep the two in step.
  EXPECT_EQ(b.rd(0x1FFF7804), ~b.rd(0x1FFF7800));
}

// EMPTY is latched from the first flash word at power-on and option load, kept over a system
// reset, and changed by software; with it set the core starts the system memory.
TEST(SimStm32g0, EmptyIsLatchedAtOptionLoadAndChoosesWhatTheCoreStarts) {
  constexpr uint32_t ACR = 0x40022000;
  constexpr uint32_t EMPTY = 1u << 16;
  using boot = stm32g0::boot_memory;
  G0 g;
  EXPECT_NE(g.rd(ACR) & EMPTY, 0u);  // shipped blank
  g.unlock();
  g.wr(CR, 0x1);
  g.program(FLASH, 0x20001000, 0x08000101);
  g.wr(CR, 0);
  g.chip.core.set_reset_line(false);
  g.chip.core.set_reset_line(true);
  EXPECT_NE(g.rd(ACR) & EMPTY, 0u);  // a system reset does not look again
  EXPECT_EQ(g.chip.started_from(), boot::system_memory);

  g.wr(ACR, g.rd(ACR) & ~EMPTY);
  EXPECT_EQ(g.rd(ACR) & EMPTY, 0u);
  g.chip.core.set_reset_line(false);
  g.chip.core.set_reset_line(true);
  EXPECT_EQ(g.chip.started_from(), boot::main_flash);

  // Erased again: EMPTY comes back at the next power-on, or at an option reload.
  g.chip.flash.erase(0, g.chip.flash.size());
  g.chip.power_on();
  EXPECT_NE(g.rd(ACR) & EMPTY, 0u);
  EXPECT_EQ(g.chip.started_from(), boot::system_memory);
  g.wr(ACR, 0);
  g.unlock();
  g.wr(CR, stm32g0::CR_OBL_LAUNCH);
  EXPECT_NE(g.rd(ACR) & EMPTY, 0u);

  // The latch travels with the chip's state from one run to the next.
  g.wr(ACR, 0);
  sim::chip_state state;
  g.chip.save(state);
  G0 next;
  next.chip.load(state);
  EXPECT_EQ(next.rd(ACR) & EMPTY, 0u);
  state.erase("acr.empty");
  next.chip.load(state);
  EXPECT_NE(next.rd(ACR) & EMPTY, 0u);  // as after a power-on
}

// OPTVERR from a failed option load: set at start and after every system reset, cleared by
// writing 1 until then, and no erase starts while it is set.
TEST(SimStm32g0, AnOptionLoadErrorSetsOptverrAtEveryReset) {
  G0 g(sim::chip_params{{"optverr", "1"}});
  EXPECT_EQ(g.rd(SR), stm32g0::SR_OPTVERR);
  g.unlock();
  g.erase_page(1);
  EXPECT_EQ(g.rd(SR) & stm32g0::SR_ERRORS, stm32g0::SR_OPTVERR | stm32g0::SR_PGSERR);
  g.wr(SR, stm32g0::SR_ERRORS);
  EXPECT_EQ(g.rd(SR), 0u);
  g.erase_page(1);
  EXPECT_EQ(g.rd(SR), 0u);
  g.chip.core.set_reset_line(false);
  g.chip.core.set_reset_line(true);
  EXPECT_EQ(g.rd(SR), stm32g0::SR_OPTVERR);
}

}  // namespace
