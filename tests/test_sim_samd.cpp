// The virtual SAM D chip on its own memory bus: DSU identity, protection and chip erase, the
// reset extension, and the NVMCTRL's keys, busy stalls, error bits, lock regions and NOR cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <stdexcept>
#include <vector>

#include "chips/samd.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::nor_flash;
using sim::samd_chip;

constexpr uint32_t DSU_CTRL = 0x41002100;
constexpr uint32_t DSU_STATUSA = 0x41002101;
constexpr uint32_t DSU_STATUSB = 0x41002102;
constexpr uint32_t DSU_DID = 0x41002118;
constexpr uint32_t CTRLA = 0x41004000;
constexpr uint32_t CTRLB = 0x41004004;
constexpr uint32_t PARAM = 0x41004008;
constexpr uint32_t INTFLAG = 0x41004014;
constexpr uint32_t STATUS = 0x41004018;
constexpr uint32_t ADDR = 0x4100401C;
constexpr uint32_t LOCK = 0x41004020;
constexpr uint32_t USER_ROW = 0x00804000;

// Cells and the bus address they are mapped at.
struct nor_view {
  nor_flash &flash;
  uint32_t base;
};

std::string cells_of(const std::vector<uint8_t> &mem, size_t offset, size_t size) {
  return std::string(reinterpret_cast<const char *>(mem.data()) + offset, size);
}

class SimSamd : public chip_bus_test {
 protected:
  // A command for the byte address addr, then the time it may take.
  static void command(samd_chip &c, uint32_t cmd, uint32_t addr) {
    wr(c, ADDR, 4, addr >> 1);
    wr(c, CTRLA, 2, cmd);
  }
  static void finish(samd_chip &c) {
    sim::advance_us(samd_chip::CHIP_ERASE_US);
    EXPECT_FALSE(c.nvm_busy());
  }
  // Fills one page of the page buffer with the word value (the last write starts the page
  // write when CTRLB.MANW is clear).
  static void fill_page(samd_chip &c, uint32_t page, uint32_t value) {
    for (uint32_t i = 0; i < samd_chip::PAGE_SIZE; i += 4) wr(c, page + i, 4, value);
  }
  static void system_reset(samd_chip &c) {
    c.on_pins(false, true, true);
    c.on_pins(true, true, true);
  }

  samd_chip chip{{}};
};

TEST_F(SimSamd, IdentityAndGeometryFollowTheParameters) {
  EXPECT_EQ(rd(chip, DSU_DID), 0x10010300u);
  EXPECT_EQ(rd(chip, DSU_DID + 1, 1), 0x03u);
  EXPECT_EQ(rd(chip, PARAM), 0x00030000u | (256u * 1024 / 64));

  samd_chip small(sim::chip_params{{"id", "0x10030006"}, {"flash_kb", "16"}});
  EXPECT_EQ(rd(small, DSU_DID), 0x10030006u);
  EXPECT_EQ(small.flash.size(), 16u * 1024);
  uint32_t v = 0;
  EXPECT_EQ(small.bus.read(16 * 1024, 4, v), bus_status::fault);  // past the end of the flash

  EXPECT_THROW(samd_chip(sim::chip_params{{"flash_kb", "6"}}), std::invalid_argument);
}

TEST_F(SimSamd, CommandsNeedTheKeyAndAKnownCode) {
  wr(chip, CTRLB, 4, 0);
  fill_page(chip, 0, 0x12345678);
  finish(chip);
  ASSERT_EQ(rd(chip, 0), 0x12345678u);

  struct {
    uint32_t ctrla;
    int size;
  } refused[] = {{0x0002, 2}, {0x5A02, 2}, {0xA57F, 2}, {0x02, 1}};
  for (const auto &r : refused) {
    wr(chip, ADDR, 4, 0);
    wr(chip, CTRLA, r.size, r.ctrla);
    EXPECT_TRUE(rd(chip, STATUS, 2) & samd_chip::STATUS_PROGE) << std::hex << r.ctrla;
    EXPECT_EQ(rd(chip, INTFLAG, 1), 0x03u);  // READY and ERROR
    EXPECT_EQ(rd(chip, 0), 0x12345678u);     // nothing was erased
    wr(chip, STATUS, 2, samd_chip::STATUS_PROGE);
    wr(chip, INTFLAG, 1, samd_chip::INTFLAG_ERROR);
    EXPECT_EQ(rd(chip, STATUS, 2) & samd_chip::STATUS_PROGE, 0u);
    EXPECT_EQ(rd(chip, INTFLAG, 1), 0x01u);
  }
}

// While busy, the cells' reads and the page buffer's writes stall; register writes do not, and
// a command is ignored with PROGE.
TEST_F(SimSamd, RowEraseTakesTimeAndStallsTheCellsOnly) {
  wr(chip, CTRLB, 4, 0);
  fill_page(chip, 0x100, 0);
  finish(chip);
  fill_page(chip, 0x200, 0);
  finish(chip);
  command(chip, 0xA502, 0x104);  // any address inside the row
  EXPECT_EQ(rd(chip, INTFLAG, 1) & samd_chip::INTFLAG_READY, 0u);
  uint32_t v = 0;
  EXPECT_EQ(chip.bus.read(0x100, 4, v), bus_status::wait);
  EXPECT_EQ(chip.bus.write(0x300, 4, 0), bus_status::wait);
  EXPECT_EQ(chip.bus.write(ADDR, 4, 0x200 >> 1), bus_status::ok);
  // A command while READY is low is ignored: no second erase follows the first.
  EXPECT_EQ(chip.bus.write(CTRLA, 2, 0xA502), bus_status::ok);
  EXPECT_EQ(rd(chip, STATUS, 2) & 0x1C, samd_chip::STATUS_PROGE);
  EXPECT_EQ(rd(chip, INTFLAG, 1), samd_chip::INTFLAG_ERROR);

  sim::advance_us(samd_chip::ROW_ERASE_US - 1);
  EXPECT_EQ(rd(chip, INTFLAG, 1) & samd_chip::INTFLAG_READY, 0u);
  sim::advance_us(1);
  EXPECT_EQ(rd(chip, INTFLAG, 1) & samd_chip::INTFLAG_READY, 1u);
  EXPECT_TRUE(chip.flash.is_erased(0x100, samd_chip::ROW_SIZE));
  EXPECT_FALSE(chip.flash.is_erased(0x200, samd_chip::ROW_SIZE));
  EXPECT_FALSE(chip.nvm_busy());
}

// BOOTPROT (User Row bits 2:0, loaded at reset) protects the first rows from erase, page writes
// and lock changes, whatever the region locks say; a chip erase clears them all the same.
TEST_F(SimSamd, BootSectionRefusesErasesWritesAndLockChanges) {
  struct {
    uint8_t bootprot;
    uint32_t protected_size;
  } sizes[] = {{7, 0}, {6, 512}, {3, 4096}, {0, 32768}};
  for (const auto &z : sizes) {
    samd_chip c{{}};
    c.user_row.cells[0] = static_cast<uint8_t>(0xF8 | z.bootprot);
    system_reset(c);
    EXPECT_EQ(c.boot_protected_size(), z.protected_size) << int(z.bootprot);
  }

  chip.user_row.cells[0] = 0xFB;  // BOOTPROT 3: 4 KB
  system_reset(chip);
  std::fill(chip.flash.cells.begin(), chip.flash.cells.begin() + 0x2000, 0x00);
  wr(chip, CTRLB, 4, 0);
  struct {
    const char *what;
    uint32_t cmd;  // 0: a page write through the page buffer
    uint32_t addr;
  } refused[] = {{"row erase", 0xA502, 0xF00}, {"page write", 0, 0x40}, {"unlock", 0xA541, 0}, {"lock", 0xA540, 0x800}};
  for (const auto &r : refused) {
    SCOPED_TRACE(r.what);
    if (r.cmd) command(chip, r.cmd, r.addr);
    else fill_page(chip, r.addr, 0xFFFFFFFF);
    EXPECT_FALSE(chip.nvm_busy());
    EXPECT_EQ(rd(chip, STATUS, 2) & 0x1C, samd_chip::STATUS_LOCKE);
    EXPECT_EQ(rd(chip, INTFLAG, 1), samd_chip::INTFLAG_READY | samd_chip::INTFLAG_ERROR);
    wr(chip, STATUS, 2, 0x1C);
    wr(chip, INTFLAG, 1, samd_chip::INTFLAG_ERROR);
  }
  EXPECT_EQ(cells_of(chip.flash.cells, 0, 0x1000), std::string(0x1000, '\0'));
  EXPECT_EQ(rd(chip, LOCK, 2), 0xFFFFu);
  command(chip, 0xA502, 0x1000);  // the first row past the boot section
  finish(chip);
  EXPECT_EQ(rd(chip, STATUS, 2) & 0x1C, 0u);
  EXPECT_TRUE(chip.flash.is_erased(0x1000, samd_chip::ROW_SIZE));

  wr(chip, DSU_CTRL, 1, 0x10);
  finish(chip);
  EXPECT_TRUE(chip.flash.is_erased(0, chip.flash.size()));
}

// A failing row (a worn one) takes an erase or a page write its full time, then reports NVME
// and keeps its cells; the rows around it are not affected. A failing page fails its writes only.
TEST_F(SimSamd, AFailingRowReportsNvmeAndKeepsItsCells) {
  for (uint32_t row : {0x300u, USER_ROW}) {
    SCOPED_TRACE(row);
    samd_chip c(sim::chip_params{{"failing_row", std::to_string(row + 0x44)}});
    nor_view cells = row == USER_ROW ? nor_view{c.user_row, USER_ROW} : nor_view{c.flash, 0};
    cells.flash.program_le(row - cells.base, 4, 0);
    command(c, row == USER_ROW ? 0xA505 : 0xA502, row);
    EXPECT_TRUE(c.nvm_busy());
    finish(c);
    EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, samd_chip::STATUS_NVME);
    EXPECT_EQ(rd(c, INTFLAG, 1), samd_chip::INTFLAG_READY | samd_chip::INTFLAG_ERROR);
    EXPECT_FALSE(cells.flash.is_erased(row - cells.base, 4));
    wr(c, STATUS, 2, 0x1C);

    wr(c, CTRLB, 4, 0);
    fill_page(c, row + 0x40, 0x12345678);
    finish(c);
    EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, samd_chip::STATUS_NVME);
    EXPECT_NE(rd(c, row + 0x40), 0x12345678u);
    wr(c, STATUS, 2, 0x1C);
    if (row != USER_ROW) {
      fill_page(c, row + samd_chip::ROW_SIZE, 0x12345678);  // the next row writes
      finish(c);
      EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, 0u);
      EXPECT_EQ(rd(c, row + samd_chip::ROW_SIZE), 0x12345678u);
    }
  }

  // A failing page: its row erases, the page's write fails, the next page's does not.
  samd_chip c(sim::chip_params{{"failing_page", "0x344"}});
  c.flash.program_le(0x300, 4, 0);
  command(c, 0xA502, 0x300);
  finish(c);
  EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, 0u);
  EXPECT_TRUE(c.flash.is_erased(0x300, samd_chip::ROW_SIZE));
  wr(c, CTRLB, 4, 0);
  fill_page(c, 0x340, 0x12345678);
  finish(c);
  EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, samd_chip::STATUS_NVME);
  EXPECT_TRUE(c.flash.is_erased(0x340, samd_chip::PAGE_SIZE));
  wr(c, STATUS, 2, 0x1C);
  fill_page(c, 0x380, 0x12345678);
  finish(c);
  EXPECT_EQ(rd(c, STATUS, 2) & 0x1C, 0u);
  EXPECT_EQ(rd(c, 0x380), 0x12345678u);
}

// The PIC32CM JH's chip-erase lock shows in STATUSB.CELCK and makes the DSU discard a chip
// erase: nothing is erased and DONE never comes. The other parts have no such lock.
TEST_F(SimSamd, ThePic32cmJhChipEraseLockDiscardsTheChipErase) {
  samd_chip jh(sim::chip_params{{"id", "0x11060300"}, {"chip_erase_lock", "1"}});
  EXPECT_TRUE(jh.has_chip_erase_lock());
  EXPECT_EQ(rd(jh, DSU_STATUSB, 1), 0x22u);  // CELCK, DBGPRES
  jh.flash.program_le(0, 4, 0);
  jh.security.stored = jh.security.in_force = 1;
  wr(jh, DSU_STATUSA, 1, samd_chip::STATUSA_DONE);
  wr(jh, DSU_CTRL, 1, 0x10);
  EXPECT_FALSE(jh.nvm_busy());
  sim::advance_us(100 * samd_chip::CHIP_ERASE_US);
  EXPECT_EQ(rd(jh, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, 0u);
  EXPECT_FALSE(jh.flash.is_erased(0, 4));
  EXPECT_EQ(jh.security.stored, 1);

  sim::chip_state state;
  jh.save(state);
  samd_chip again(sim::chip_params{{"id", "0x11060300"}});
  EXPECT_EQ(rd(again, DSU_STATUSB, 1), 0x02u);
  again.load(state);
  EXPECT_TRUE(again.chip_erase_locked);  // permanent: it stays from run to run

  samd_chip unlocked(sim::chip_params{{"id", "0x11060300"}});
  wr(unlocked, DSU_CTRL, 1, 0x10);
  finish(unlocked);
  EXPECT_EQ(rd(unlocked, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, samd_chip::STATUSA_DONE);

  EXPECT_FALSE(chip.has_chip_erase_lock());
  EXPECT_THROW(samd_chip(sim::chip_params{{"chip_erase_lock", "1"}}), std::invalid_argument);
  samd_chip d21{{}};
  EXPECT_THROW(d21.load(state), std::invalid_argument);
}

TEST_F(SimSamd, PageWritesOnlyClearBits) {
  // MANW is set after reset: a full page buffer waits for an explicit write command.
  EXPECT_NE(chip.ctrlb() & 0x80, 0u);
  fill_page(chip, 0x40, 0xFFFF00F0);
  EXPECT_TRUE(chip.flash.is_erased(0, 0x100));
  EXPECT_TRUE(rd(chip, STATUS, 2) & samd_chip::STATUS_LOAD);
  wr(chip, CTRLA, 2, 0xA504);  // WP at ADDR, which the last buffer write set
  EXPECT_TRUE(chip.nvm_busy());
  sim::advance_us(samd_chip::PAGE_WRITE_US);
  EXPECT_EQ(rd(chip, 0x40), 0xFFFF00F0u);

  // Automatic page write: the last word starts it, and a page not erased keeps its zeros.
  wr(chip, CTRLB, 4, 0);
  fill_page(chip, 0x40, 0x0F0FFF0F);
  finish(chip);
  EXPECT_EQ(rd(chip, 0x40), 0x0F0F0000u);
  EXPECT_EQ(rd(chip, 0x7C), 0x0F0F0000u);

  uint32_t v = 0;
  EXPECT_EQ(chip.bus.write(0x80, 1, 0), bus_status::fault);  // no byte writes to the page buffer
  EXPECT_EQ(chip.bus.write(0x80, 2, 0), bus_status::ok);
  EXPECT_EQ(chip.bus.read(0x80, 1, v), bus_status::ok);
}

TEST_F(SimSamd, LockRegionsComeFromTheUserRowAndRefuseUntilUnlocked) {
  // Lock bits 63:48 of the User Row, 1 = unlocked; region 1 (16 KB .. 32 KB) locked.
  chip.user_row.cells[6] = 0xFD;
  system_reset(chip);
  EXPECT_EQ(rd(chip, LOCK, 2), 0xFFFDu);
  constexpr uint32_t region1 = 256 * 1024 / 16;

  wr(chip, CTRLB, 4, 0);
  fill_page(chip, region1, 0);
  EXPECT_TRUE(rd(chip, STATUS, 2) & samd_chip::STATUS_LOCKE);
  EXPECT_TRUE(chip.flash.is_erased(region1, samd_chip::PAGE_SIZE));
  wr(chip, STATUS, 2, samd_chip::STATUS_LOCKE);

  chip.flash.program_le(region1 + 0x100, 4, 0);
  command(chip, 0xA502, region1 + 0x100);
  EXPECT_TRUE(rd(chip, STATUS, 2) & samd_chip::STATUS_LOCKE);
  EXPECT_FALSE(chip.flash.is_erased(region1 + 0x100, 4));

  command(chip, 0xA541, region1 + 0x100);  // UR
  EXPECT_EQ(rd(chip, INTFLAG, 1) & samd_chip::INTFLAG_READY, 0u);  // the lock change takes its time
  finish(chip);
  EXPECT_EQ(rd(chip, LOCK, 2), 0xFFFFu);
  command(chip, 0xA502, region1 + 0x100);
  finish(chip);
  EXPECT_TRUE(chip.flash.is_erased(region1 + 0x100, samd_chip::ROW_SIZE));

  command(chip, 0xA540, 0);  // LR region 0
  finish(chip);
  EXPECT_EQ(rd(chip, LOCK, 2), 0xFFFEu);
  system_reset(chip);  // the volatile locks come back from the User Row
  EXPECT_EQ(rd(chip, LOCK, 2), 0xFFFDu);
}

TEST_F(SimSamd, UserRowIsErasedByEarAndWrittenThroughThePageBuffer) {
  EXPECT_EQ(rd(chip, USER_ROW), 0xD8E0C7FFu);
  command(chip, 0xA505, 0x100);  // EAR outside the User Row
  EXPECT_TRUE(rd(chip, STATUS, 2) & samd_chip::STATUS_PROGE);
  wr(chip, STATUS, 2, samd_chip::STATUS_PROGE);

  command(chip, 0xA505, USER_ROW);
  EXPECT_TRUE(chip.nvm_busy());
  finish(chip);
  EXPECT_TRUE(chip.user_row.is_erased(0, samd_chip::USER_ROW_SIZE));

  wr(chip, CTRLB, 4, 0);
  fill_page(chip, USER_ROW + 0xC0, 0xA5A5A5A5);
  finish(chip);
  EXPECT_EQ(rd(chip, USER_ROW + 0xFC), 0xA5A5A5A5u);
  EXPECT_TRUE(chip.user_row.is_erased(0, 0xC0));
}

TEST_F(SimSamd, SecurityBitBlocksAllButTheDsuUntilChipErase) {
  wr(chip, CTRLB, 4, 0);
  fill_page(chip, 0, 0);
  finish(chip);
  wr(chip, CTRLA, 2, 0xA545);  // SSB
  finish(chip);
  EXPECT_EQ(chip.security.stored, 1);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 0u);  // takes effect at the next reset
  system_reset(chip);

  uint32_t v = 0;
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 1u);
  EXPECT_EQ(rd(chip, DSU_DID), 0x10010300u);
  for (uint32_t addr : {0u, USER_ROW, INTFLAG, 0xE000EDF0u, 0x20000000u}) {
    EXPECT_EQ(chip.bus.read(addr, 4, v), bus_status::fault) << std::hex << addr;
    EXPECT_EQ(chip.bus.write(addr, 4, 0), bus_status::fault) << std::hex << addr;
  }

  wr(chip, DSU_STATUSA, 1, samd_chip::STATUSA_DONE);
  wr(chip, DSU_CTRL, 1, 0x10);
  sim::advance_us(samd_chip::CHIP_ERASE_US - 1);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, 0u);
  sim::advance_us(1);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, 1u);
  EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 1u, 0u);
  EXPECT_EQ(chip.security.stored, 0);
  EXPECT_TRUE(chip.flash.is_erased(0, chip.flash.size()));
  EXPECT_EQ(rd(chip, USER_ROW), 0xD8E0C7FFu);  // the User Row survives a chip erase
  wr(chip, DSU_STATUSA, 1, samd_chip::STATUSA_DONE);
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, 0u);
}

TEST_F(SimSamd, ResetReleasedWithSwclkLowHoldsTheCoreUntilCrstextIsCleared) {
  chip.on_pins(false, false, false);
  chip.on_pins(true, false, false);
  EXPECT_TRUE(chip.in_reset_extension());
  EXPECT_TRUE(chip.core.in_reset());
  EXPECT_EQ(rd(chip, DSU_STATUSA, 1) & samd_chip::STATUSA_CRSTEXT, samd_chip::STATUSA_CRSTEXT);
  wr(chip, DSU_STATUSA, 1, samd_chip::STATUSA_CRSTEXT);
  EXPECT_FALSE(chip.in_reset_extension());
  EXPECT_FALSE(chip.core.in_reset());

  chip.on_pins(false, true, true);
  chip.on_pins(true, true, true);
  EXPECT_FALSE(chip.in_reset_extension());
  EXPECT_FALSE(chip.core.in_reset());
}

// A run is not a power-on: the next run finds the security bit stored and in force as the last
// one left them, and DONE as it was; a reset or a power-on puts the stored bit in force.
TEST_F(SimSamd, SavedStateCarriesFlashUserRowSecurityAndDone) {
  chip.flash.program_le(0x400, 4, 0x01020304);
  chip.user_row.program_le(0, 4, 0);
  wr(chip, DSU_CTRL, 1, 0x10);
  finish(chip);
  chip.flash.program_le(0x400, 4, 0x01020304);
  wr(chip, CTRLA, 2, 0xA545);  // SSB: stored, not yet in force
  finish(chip);
  command(chip, 0xA540, 0);  // LR region 0: in force until the next reset
  finish(chip);
  sim::chip_state state;
  chip.run_ends();
  chip.save(state);

  samd_chip next{{}};
  next.load(state);
  EXPECT_EQ(next.flash.cells, chip.flash.cells);
  EXPECT_EQ(next.user_row.cells, chip.user_row.cells);
  EXPECT_FALSE(next.protected_now());
  EXPECT_EQ(rd(next, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, samd_chip::STATUSA_DONE);
  EXPECT_EQ(next.lock_bits(), 0xFFFEu);
  system_reset(next);
  EXPECT_TRUE(next.protected_now());
  EXPECT_EQ(next.lock_bits(), 0xFFFFu);

  samd_chip powered{{}};
  powered.load(state);
  powered.power_on();
  EXPECT_TRUE(powered.protected_now());
  EXPECT_EQ(rd(powered, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, 0u);  // the DSU starts afresh

  // An operation still running when the run ends finishes on the powered board.
  wr(chip, DSU_STATUSA, 1, samd_chip::STATUSA_DONE);
  wr(chip, DSU_CTRL, 1, 0x10);
  ASSERT_TRUE(chip.nvm_busy());
  chip.run_ends();
  EXPECT_FALSE(chip.nvm_busy());
  EXPECT_TRUE(chip.flash.is_erased(0, chip.flash.size()));

  struct {
    const char *what;
    const char *key;
    std::vector<uint8_t> blob;
  } refused[] = {{"another flash size", "flash", std::vector<uint8_t>(64 * 1024, 0xFF)},
                 {"another User Row size", "user_row", std::vector<uint8_t>(128, 0xFF)},
                 {"a wide security bit", "security", {1, 0}},
                 {"a security bit not 0 or 1", "security.in_force", {2}},
                 {"a wide STATUSA", "dsu_statusa", {0, 0}},
                 {"a short LOCK", "lock.in_force", {0xFF}}};
  for (const auto &r : refused) {
    sim::chip_state bad = state;
    bad[r.key] = r.blob;
    samd_chip other{{}};
    EXPECT_THROW(other.load(bad), std::invalid_argument) << r.what;
  }
}

// A reset during a DSU chip erase cuts it short: the rows not reached keep their data, the
// security bit stays set and DONE stays as it was before the erase.
TEST_F(SimSamd, ResetCutsAChipEraseShort) {
  for (bool done_before : {false, true}) {
    SCOPED_TRACE(done_before);
    samd_chip c{{}};
    if (done_before) {
      wr(c, DSU_CTRL, 1, 0x10);  // an earlier erase, its DONE never cleared
      finish(c);
    }
    std::fill(c.flash.cells.begin(), c.flash.cells.end(), 0x00);
    c.security.stored = c.security.in_force = 1;
    wr(c, DSU_CTRL, 1, 0x10);
    sim::advance_us(samd_chip::CHIP_ERASE_US / 2);
    system_reset(c);
    EXPECT_FALSE(c.nvm_busy());
    EXPECT_EQ(rd(c, DSU_STATUSA, 1) & samd_chip::STATUSA_DONE, done_before ? samd_chip::STATUSA_DONE : 0u);
    EXPECT_TRUE(c.protected_now());
    EXPECT_TRUE(c.flash.is_erased(0, samd_chip::ROW_SIZE));
    uint32_t last_row = c.flash.size() - samd_chip::ROW_SIZE;
    EXPECT_FALSE(c.flash.is_erased(last_row, samd_chip::ROW_SIZE));
    sim::advance_us(samd_chip::CHIP_ERASE_US);
    EXPECT_FALSE(c.flash.is_erased(last_row, samd_chip::ROW_SIZE));  // not resumed
  }
}

// Any other NVM operation a reset meets is lost whole.
TEST_F(SimSamd, ResetLosesAnNvmOperationInProgress) {
  struct {
    const char *what;
    uint32_t cmd;
    uint32_t addr;
  } cases[] = {{"page write", 0xA504, 0x40},       {"row erase", 0xA502, 0x100}, {"user row erase", 0xA505, USER_ROW},
               {"lock region", 0xA540, 0},         {"set security bit", 0xA545, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    samd_chip k{{}};
    k.flash.program_le(0x100, 4, 0);
    fill_page(k, 0x40, 0);  // MANW: the buffer waits for WP
    command(k, c.cmd, c.addr);
    ASSERT_TRUE(k.nvm_busy());
    system_reset(k);
    EXPECT_FALSE(k.nvm_busy());
    finish(k);
    EXPECT_TRUE(k.flash.is_erased(0x40, samd_chip::PAGE_SIZE));
    EXPECT_FALSE(k.flash.is_erased(0x100, 4));
    EXPECT_EQ(rd(k, USER_ROW), 0xD8E0C7FFu);
    EXPECT_EQ(rd(k, LOCK, 2), 0xFFFFu);
    EXPECT_EQ(k.security.stored, 0);
  }
}

TEST_F(SimSamd, StuckBusyNeverFinishes) {
  samd_chip stuck(sim::chip_params{{"stuck_busy", "1"}});
  command(stuck, 0xA541, 0);
  sim::advance_us(3600ull * 1000 * 1000);
  EXPECT_EQ(rd(stuck, INTFLAG, 1) & samd_chip::INTFLAG_READY, 0u);
  EXPECT_EQ(stuck.bus.write(DSU_CTRL, 1, 0x10), bus_status::wait);  // the NVM never frees up
}

}  // namespace
