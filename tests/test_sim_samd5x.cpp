// The virtual SAM D5x/E5x on its own memory bus: the NVMCTRL's key, error flags, manual page
// writes, block erase, quad-word writes of the User Page, lock regions and BOOTPROT, the
// security bit stored now and in force from the next reset, and the state kept between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "chips/samd5x.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::samd5x_chip;

constexpr uint32_t DSU_CTRL = 0x41002100;
constexpr uint32_t DSU_STATUSA = 0x41002101;
constexpr uint32_t DSU_STATUSB = 0x41002102;
constexpr uint32_t DSU_DID = 0x41002118;
constexpr uint32_t CTRLA = 0x41004000;
constexpr uint32_t CTRLB = 0x41004004;
constexpr uint32_t INTFLAG = 0x41004010;
constexpr uint32_t STATUS = 0x41004012;
constexpr uint32_t ADDR = 0x41004014;
constexpr uint32_t USER_PAGE = 0x00804000;

class SimSamd5x : public chip_bus_test {
 protected:
  // A command at the byte address addr, the flags cleared first, then the time it may take.
  static uint16_t command(samd5x_chip &c, uint32_t cmd, uint32_t addr) {
    wr(c, INTFLAG, 2, 0xFFFF);
    wr(c, ADDR, 4, addr);
    wr(c, CTRLB, 2, cmd);
    sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 1024);
    EXPECT_FALSE(c.nvm_busy());
    return static_cast<uint16_t>(rd(c, INTFLAG, 2));
  }
  static void fill(samd5x_chip &c, uint32_t addr, uint32_t size, uint32_t value) {
    for (uint32_t i = 0; i < size; i += 4) wr(c, addr + i, 4, value);
  }
  static void system_reset(samd5x_chip &c) {
    c.on_pins(false, true, true);
    c.on_pins(true, true, true);
  }

  samd5x_chip chip{{}};
};

TEST_F(SimSamd5x, IdentityAndParameters) {
  EXPECT_EQ(rd(chip, DSU_DID), 0x60060305u);
  EXPECT_EQ(chip.flash.size(), 512u * 1024);
  samd5x_chip e54(sim::chip_params{{"id", "0x61840000"}, {"flash_kb", "1024"}});
  EXPECT_EQ(rd(e54, DSU_DID), 0x61840000u);
  uint32_t v = 0;
  EXPECT_EQ(e54.bus.read(1024 * 1024, 4, v), bus_status::fault);
  for (const char *kb : {"0", "100", "4096"})
    EXPECT_THROW(samd5x_chip(sim::chip_params{{"flash_kb", kb}}), std::invalid_argument) << kb;
}

TEST_F(SimSamd5x, CommandErrorsSetTheirFlags) {
  struct {
    uint32_t ctrlb;
    uint32_t addr;
    uint16_t flag;
  } cases[] = {
      {0x0001, 0x2000, samd5x_chip::INTFLAG_PROGE},    // no key
      {0xA57F, 0x2000, samd5x_chip::INTFLAG_PROGE},    // no such command
      {0xA500, 0x2000, samd5x_chip::INTFLAG_PROGE},    // EP outside the User Page
      {0xA501, USER_PAGE, samd5x_chip::INTFLAG_PROGE}, // EB on the User Page
      {0xA503, USER_PAGE, samd5x_chip::INTFLAG_PROGE}, // WP on the User Page: quad-words only
      {0xA501, 0x00100000, samd5x_chip::INTFLAG_ADDRE},
  };
  fill(chip, 0x2000, 512, 0);
  EXPECT_EQ(command(chip, 0xA503, 0x2000), samd5x_chip::INTFLAG_DONE);
  for (const auto &c : cases) {
    EXPECT_EQ(command(chip, c.ctrlb, c.addr) & ~samd5x_chip::INTFLAG_DONE, c.flag) << std::hex << c.ctrlb;
    EXPECT_EQ(rd(chip, 0x2000), 0u);  // nothing was erased
  }
  wr(chip, INTFLAG, 2, samd5x_chip::INTFLAG_ADDRE);
  EXPECT_EQ(rd(chip, INTFLAG, 2) & samd5x_chip::INTFLAG_ADDRE, 0u);
}

// In the manual write mode the page buffer reaches the cells only through WP; the cells only
// lose bits; a block erase takes its time, stalls the bus and ignores commands meanwhile.
TEST_F(SimSamd5x, PageBufferBlockEraseAndWriteModes) {
  fill(chip, 0x4000, 512, 0x0000FFFF);
  EXPECT_TRUE(chip.flash.is_erased(0x4000, 512));
  EXPECT_TRUE(rd(chip, STATUS, 2) & samd5x_chip::STATUS_LOAD);
  command(chip, 0xA503, 0x4000);
  EXPECT_EQ(rd(chip, 0x41FC), 0x0000FFFFu);
  fill(chip, 0x4000, 512, 0xFFFF00FF);
  command(chip, 0xA503, 0x4000);
  EXPECT_EQ(rd(chip, 0x4000), 0x000000FFu);

  wr(chip, ADDR, 4, 0x5000);  // any address inside the block
  wr(chip, CTRLB, 2, 0xA501);
  EXPECT_EQ(rd(chip, STATUS, 2) & samd5x_chip::STATUS_READY, 0u);
  uint32_t v = 0;
  EXPECT_EQ(chip.bus.read(0x4000, 4, v), bus_status::wait);
  EXPECT_EQ(chip.bus.write(0x4000, 4, 0), bus_status::wait);
  EXPECT_EQ(chip.bus.write(CTRLB, 2, 0xA501), bus_status::ok);  // ignored while busy, with PROGE
  EXPECT_EQ(rd(chip, INTFLAG, 2) & ~samd5x_chip::INTFLAG_DONE, samd5x_chip::INTFLAG_PROGE);
  sim::advance_us(samd5x_chip::BLOCK_ERASE_US);
  EXPECT_EQ(rd(chip, STATUS, 2) & samd5x_chip::STATUS_READY, 1u);
  EXPECT_TRUE(chip.flash.is_erased(0x4000, samd5x_chip::BLOCK_SIZE));

  // Automatic page writes (WMODE = AP) once the page buffer's last word is written.
  wr(chip, CTRLA, 2, 0x0034);
  fill(chip, 0x6000, 512, 0x12345678);
  sim::advance_us(samd5x_chip::PAGE_WRITE_US);
  EXPECT_EQ(rd(chip, 0x61FC), 0x12345678u);
}

TEST_F(SimSamd5x, UserPageTakesQuadWords) {
  command(chip, 0xA500, USER_PAGE);
  EXPECT_TRUE(chip.user_page.is_erased(0, 512));
  command(chip, 0xA515, USER_PAGE);
  fill(chip, USER_PAGE + 0x20, 16, 0xA5A5A5A5);
  fill(chip, USER_PAGE + 0x30, 16, 0x5A5A5A5A);
  command(chip, 0xA504, USER_PAGE + 0x20);  // only the quad-word at ADDR
  EXPECT_EQ(rd(chip, USER_PAGE + 0x2C), 0xA5A5A5A5u);
  EXPECT_TRUE(chip.user_page.is_erased(0x30, 16));
}

// Locked regions and the boot region refuse erase and write with LOCKE; BOOTPROT and the
// lock bits of the User Page count from the next reset on, UR unlocks until then.
TEST_F(SimSamd5x, LockRegionsAndBootProtection) {
  EXPECT_EQ(chip.boot_protected_size(), 0u);
  uint32_t word0 = rd(chip, USER_PAGE);
  uint32_t user_page[4] = {(word0 & ~(0xFu << 26)) | (13u << 26), rd(chip, USER_PAGE + 4), 0xFFFFFFFD, 0xFFFFFFFF};
  command(chip, 0xA500, USER_PAGE);
  for (uint32_t i = 0; i < 4; i++) wr(chip, USER_PAGE + 4 * i, 4, user_page[i]);
  command(chip, 0xA504, USER_PAGE);
  EXPECT_EQ(command(chip, 0xA501, 0x2000), samd5x_chip::INTFLAG_DONE);  // not yet in force

  system_reset(chip);
  EXPECT_EQ(chip.boot_protected_size(), 16u * 1024);
  EXPECT_EQ(rd(chip, STATUS, 2) >> 8 & 0xF, 13u);
  constexpr uint32_t region = 512 * 1024 / 32;
  struct {
    uint32_t ctrlb;
    uint32_t addr;
    uint16_t flags;
  } cases[] = {
      {0xA501, 0x2000, samd5x_chip::INTFLAG_LOCKE},
      {0xA503, 0x3E00, samd5x_chip::INTFLAG_LOCKE},
      {0xA501, 0x8000, samd5x_chip::INTFLAG_DONE},
      {0xA501, region, samd5x_chip::INTFLAG_LOCKE},  // region 1 locked by the User Page
      {0xA512, region, samd5x_chip::INTFLAG_DONE},
      {0xA501, region, samd5x_chip::INTFLAG_DONE},
      {0xA512, 0x2000, samd5x_chip::INTFLAG_DONE},   // UR does not lift BOOTPROT
      {0xA501, 0x2000, samd5x_chip::INTFLAG_LOCKE},
  };
  for (const auto &c : cases) EXPECT_EQ(command(chip, c.ctrlb, c.addr), c.flags) << std::hex << c.ctrlb << " " << c.addr;
}

TEST_F(SimSamd5x, SecurityBitCountsFromTheNextResetUntilAChipErase) {
  command(chip, 0xA516, 0);
  EXPECT_EQ(chip.security.stored, 1);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 0u);
  system_reset(chip);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 1u);
  uint32_t v = 0;
  EXPECT_EQ(chip.bus.read(0, 4, v), bus_status::fault);
  EXPECT_EQ(chip.bus.read(CTRLA, 2, v), bus_status::fault);

  wr(chip, DSU_STATUSA, 1, 0x01);
  wr(chip, DSU_CTRL, 1, 0x10);
  sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 512 - 1);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 1u, 0u);
  sim::advance_us(1);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 1u, 1u);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 0u);
  EXPECT_EQ(chip.chip_erases(), 1);

  // A reset cuts a chip erase short: the blocks it reached are erased, the others are not, and
  // DONE stays as the last erase left it.
  chip.flash.program_le(0, 4, 0);
  chip.flash.program_le(0x7FFFC, 4, 0);
  wr(chip, DSU_STATUSA, 1, 0x01);
  wr(chip, DSU_CTRL, 1, 0x10);
  sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 16);  // 2 of 64 blocks
  system_reset(chip);
  sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 1024);
  EXPECT_EQ(rd(chip, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(chip.flash.is_erased(0, 2 * samd5x_chip::BLOCK_SIZE));
  EXPECT_EQ(rd(chip, 0x7FFFC), 0u);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 1u, 0u);
  EXPECT_EQ(chip.chip_erases(), 1);
}

// A failing block (a worn one) takes an erase or a write its full time, then reports NVME and
// keeps its cells; the blocks around it are not affected. The same for the User Page.
TEST_F(SimSamd5x, AFailingBlockReportsNvmeAndKeepsItsCells) {
  samd5x_chip c(sim::chip_params{{"failing_block", "0x4100"}});
  c.flash.program_le(0x4000, 4, 0);
  wr(c, ADDR, 4, 0x5000);
  wr(c, CTRLB, 2, 0xA501);
  EXPECT_TRUE(c.nvm_busy());
  sim::advance_us(samd5x_chip::BLOCK_ERASE_US);
  EXPECT_EQ(rd(c, INTFLAG, 2), samd5x_chip::INTFLAG_NVME | samd5x_chip::INTFLAG_DONE);
  EXPECT_EQ(rd(c, 0x4000), 0u);
  fill(c, 0x4200, 512, 0x12345678);
  EXPECT_EQ(command(c, 0xA503, 0x4200), samd5x_chip::INTFLAG_NVME | samd5x_chip::INTFLAG_DONE);
  EXPECT_TRUE(c.flash.is_erased(0x4200, 512));
  fill(c, 0x6000, 512, 0x12345678);  // the next block
  EXPECT_EQ(command(c, 0xA503, 0x6000), samd5x_chip::INTFLAG_DONE);
  EXPECT_EQ(rd(c, 0x6000), 0x12345678u);

  samd5x_chip worn_page(sim::chip_params{{"failing_block", "0x804000"}});
  EXPECT_EQ(command(worn_page, 0xA500, USER_PAGE), samd5x_chip::INTFLAG_NVME | samd5x_chip::INTFLAG_DONE);
  EXPECT_FALSE(worn_page.user_page.is_erased(0, 4));
  EXPECT_EQ(command(worn_page, 0xA501, 0x4000), samd5x_chip::INTFLAG_DONE);
}

// CELCK locks the chip erase until CEULCK, over a system reset, until a power-on: the DSU shows
// it in STATUSB.CELCK and discards a chip erase meanwhile. Unlocked, a chip erase clears the
// whole main flash, the boot region included, and keeps the User Page.
TEST_F(SimSamd5x, ChipEraseLockDiscardsTheChipErase) {
  uint32_t word0 = rd(chip, USER_PAGE);
  command(chip, 0xA500, USER_PAGE);
  wr(chip, USER_PAGE, 4, (word0 & ~(0xFu << 26)) | (13u << 26));  // BOOTPROT: 16 KB
  for (uint32_t i = 4; i < 16; i += 4) wr(chip, USER_PAGE + i, 4, 0xFFFFFFFF);
  command(chip, 0xA504, USER_PAGE);
  std::vector<uint8_t> user_page = chip.user_page.cells;
  std::fill(chip.flash.cells.begin(), chip.flash.cells.end(), 0x00);

  EXPECT_EQ(command(chip, 0xA518, 0), samd5x_chip::INTFLAG_DONE);  // CELCK
  system_reset(chip);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1), 0x22u);  // CELCK, DBGPRES
  wr(chip, DSU_STATUSA, 1, 0x01);
  wr(chip, DSU_CTRL, 1, 0x10);
  EXPECT_FALSE(chip.nvm_busy());
  sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 1024 * 100);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 1u, 0u);
  EXPECT_EQ(chip.chip_erases(), 0);
  EXPECT_EQ(rd(chip, 0x100), 0u);

  sim::chip_state state;
  chip.save(state);
  samd5x_chip next{{}};
  next.load(state);
  EXPECT_TRUE(next.chip_erase_locked);  // the board stays powered between runs
  next.power_on();
  EXPECT_FALSE(next.chip_erase_locked);

  EXPECT_EQ(command(chip, 0xA519, 0), samd5x_chip::INTFLAG_DONE);  // CEULCK
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1), 0x02u);
  wr(chip, DSU_CTRL, 1, 0x10);
  sim::advance_us(samd5x_chip::CHIP_ERASE_US_PER_KB * 512);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 1u, 1u);
  EXPECT_TRUE(chip.flash.is_erased(0, chip.flash.size()));
  EXPECT_EQ(chip.user_page.cells, user_page);
}

TEST_F(SimSamd5x, ResetExtensionHoldsTheCore) {
  chip.on_pins(false, false, false);
  chip.on_pins(true, false, false);
  EXPECT_TRUE(chip.in_reset_extension());
  EXPECT_TRUE(chip.core.in_reset());
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & 2u, 2u);
  wr(chip, DSU_STATUSA, 1, 0x02);
  EXPECT_FALSE(chip.core.in_reset());
}

TEST_F(SimSamd5x, StateRoundTripsAndRefusesAnotherChip) {
  chip.flash.program_le(0x100, 4, 0x11223344);
  chip.user_page.program_le(0x10, 4, 0);
  chip.security.stored = 1;
  sim::chip_state state;
  chip.save(state);
  samd5x_chip copy{{}};
  copy.load(state);
  EXPECT_EQ(copy.flash.cells, chip.flash.cells);
  EXPECT_EQ(copy.user_page.cells, chip.user_page.cells);
  EXPECT_EQ(copy.security.stored, 1);
  EXPECT_EQ(copy.security.in_force, 0);

  samd5x_chip bigger(sim::chip_params{{"flash_kb", "1024"}});
  EXPECT_THROW(bigger.load(state), std::invalid_argument);
  state.erase("user_page");
  EXPECT_THROW(copy.load(state), std::invalid_argument);
}

}  // namespace
