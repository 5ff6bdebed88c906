// The virtual SAM3/SAM4/SAM E7x chips on their own memory bus: CHIPID, the EEFC's key, busy and
// error bits, descriptor, page latch, lock regions and NOR cells, the GPNVM bits with the
// security bit, the ERASE pin, and the state kept between runs.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "chips/sam_eefc.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::eefc;
using sim::sam_eefc_chip;

constexpr uint32_t FMR = 0x0, FCR = 0x4, FSR = 0x8, FRR = 0xC;
constexpr uint32_t FRDY = eefc::FSR_FRDY, FCMDE = eefc::FSR_FCMDE, FLOCKE = eefc::FSR_FLOCKE,
                   FLERR = eefc::FSR_FLERR;
constexpr uint8_t GETD = 0x00, WP = 0x01, EWP = 0x03, EWPL = 0x04, EA = 0x05, EPA = 0x07, SLB = 0x08, CLB = 0x09,
                  GLB = 0x0A, SGPB = 0x0B, CGPB = 0x0C, GGPB = 0x0D, STUI = 0x0E, SPUI = 0x0F;

std::unique_ptr<sam_eefc_chip> make(const std::string &model, const sim::chip_params &params = {}) {
  std::unique_ptr<sim::chip> c = sim::make_chip(model, params);
  EXPECT_NE(c, nullptr) << model;
  return std::unique_ptr<sam_eefc_chip>(dynamic_cast<sam_eefc_chip *>(c.release()));
}

class SimSamEefc : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_time(); }

  static uint32_t rd(sam_eefc_chip &c, uint32_t addr) { return bus_read_ok(c.bus, addr); }
  static void wr(sam_eefc_chip &c, uint32_t addr, uint32_t value) { bus_write_ok(c.bus, addr, 4, value); }
  static void command(sam_eefc_chip &c, uint32_t eefc_base, uint8_t fcmd, uint32_t farg = 0) {
    wr(c, eefc_base + FCR, 0x5A000000 | farg << 8 | fcmd);
  }
  // Lets virtual time pass until the EEFC is ready; returns the FSR read that shows it.
  static uint32_t finish(sam_eefc_chip &c, uint32_t eefc_base) {
    sim::advance_us(60'000'000);
    return rd(c, eefc_base + FSR);
  }
  static void fill_latch(sam_eefc_chip &c, uint32_t addr, uint32_t size, uint32_t value) {
    for (uint32_t i = 0; i < size; i += 4) wr(c, addr + i, value);
  }
  // FMR.FWS at 6, which page writes need on the SAM3 and SAM4 (erratum).
  static void six_wait_states(sam_eefc_chip &c, uint32_t eefc_base) {
    wr(c, eefc_base + FMR, (rd(c, eefc_base + FMR) & ~0xF00u) | 6u << 8);
  }
  static void system_reset(sam_eefc_chip &c) {
    c.core.set_reset_line(false);
    c.core.set_reset_line(true);
  }
};

// Every family's layout: CHIPID, each bank's EEFC answering GETD with its own geometry, the
// cells at the bank's address, and the core's CPUID.
TEST_F(SimSamEefc, LayoutsOfTheFamilies) {
  struct {
    const char *model;
    sim::chip_params params;
    uint32_t chipid, cidr, exid;
    uint32_t eefc[2], flash[2], bank_size, page_size, regions;
    uint32_t cpuid;
  } cases[] = {
      {"sam3x", {}, 0x400E0940, 0x285E0A60, 0, {0x400E0A00, 0x400E0C00}, {0x80000, 0xC0000}, 0x40000, 256, 16,
       0x412FC230},
      {"sam3x", {{"id", "0x285B0960"}, {"bank_kb", "128"}}, 0x400E0940, 0x285B0960, 0, {0x400E0A00, 0x400E0C00},
       {0x80000, 0xA0000}, 0x20000, 256, 8, 0x412FC230},
      {"sam3u", {}, 0x400E0740, 0x28100961, 0, {0x400E0800, 0x400E0A00}, {0x80000, 0x100000}, 0x20000, 256, 16,
       0x412FC230},
      {"sam4", {{"banks", "2"}}, 0x400E0740, 0x28AC0CE0, 0, {0x400E0A00, 0x400E0C00}, {0x400000, 0x500000},
       0x100000, 512, 128, 0x410FC241},
      {"same70", {}, 0x400E0940, 0xA1020E00, 2, {0x400E0C00, 0}, {0x400000, 0}, 0x200000, 512, 128, 0x411FC272},
  };
  for (const auto &c : cases) {
    auto chip = make(c.model, c.params);
    EXPECT_EQ(rd(*chip, c.chipid), c.cidr) << c.model;
    EXPECT_EQ(rd(*chip, c.chipid + 4), c.exid) << c.model;
    EXPECT_EQ(rd(*chip, 0xE000ED00), c.cpuid) << c.model;
    for (uint32_t b = 0; b < chip->bank_count(); b++) {
      command(*chip, c.eefc[b], GETD);
      EXPECT_EQ(rd(*chip, c.eefc[b] + FSR), FRDY);
      EXPECT_NE(rd(*chip, c.eefc[b] + FRR), 0u);                // FL_ID
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), c.bank_size);       // FL_SIZE
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), c.page_size);       // FL_PAGE_SIZE
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), 1u);                // FL_NB_PLANE
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), c.bank_size);       // FL_PLANE[0]
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), c.regions);         // FL_NB_LOCK
      for (uint32_t i = 0; i < c.regions; i++) EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), c.bank_size / c.regions);
      EXPECT_EQ(rd(*chip, c.eefc[b] + FRR), 0u);                // past the descriptor
      EXPECT_EQ(rd(*chip, c.flash[b] + c.bank_size - 4), 0xFFFFFFFFu);
      uint32_t past = 0;
      if (b + 1 == chip->bank_count()) {
        EXPECT_EQ(chip->bus.read(c.flash[b] + c.bank_size, 4, past), bus_status::fault) << c.model;
      }
    }
  }
}

// The page latch is written into the cells only by a write command; programming only clears
// bits, EWP erases the page first, EPA erases an aligned group, EA the whole bank.
TEST_F(SimSamEefc, WritesAndErasesOfTheCells) {
  auto chip = make("sam4");
  constexpr uint32_t E = 0x400E0A00, F = 0x400000;
  six_wait_states(*chip, E);
  fill_latch(*chip, F + 0x200, 512, 0x0F0F0F0F);  // the latch is one page: any address maps on it
  EXPECT_EQ(rd(*chip, F + 0x200), 0xFFFFFFFFu);
  command(*chip, E, WP, 0);
  EXPECT_EQ(rd(*chip, E + FSR), 0u);  // busy
  EXPECT_EQ(finish(*chip, E), FRDY);
  EXPECT_EQ(rd(*chip, F), 0x0F0F0F0Fu);
  EXPECT_EQ(rd(*chip, F + 0x200), 0xFFFFFFFFu);

  fill_latch(*chip, F, 512, 0xFFFF00FF);
  command(*chip, E, WP, 0);
  finish(*chip, E);
  EXPECT_EQ(rd(*chip, F), 0x0F0F000Fu);  // only cleared bits

  fill_latch(*chip, F, 512, 0xFFFF00FF);
  command(*chip, E, EWP, 0);
  finish(*chip, E);
  EXPECT_EQ(rd(*chip, F), 0xFFFF00FFu);

  fill_latch(*chip, F, 512, 0x12345678);
  command(*chip, E, WP, 17);
  finish(*chip, E);
  command(*chip, E, EPA, 16 | 2);  // pages 16 to 31
  finish(*chip, E);
  EXPECT_EQ(rd(*chip, F + 17 * 512), 0xFFFFFFFFu);
  EXPECT_EQ(rd(*chip, F), 0xFFFF00FFu);
  command(*chip, E, EPA, 8 | 2);  // not aligned to 16 pages
  EXPECT_EQ(rd(*chip, E + FSR), FRDY | FCMDE);
  EXPECT_EQ(rd(*chip, E + FSR), FRDY);  // cleared by the read that reported it

  command(*chip, E, EA);
  EXPECT_EQ(finish(*chip, E), FRDY);
  EXPECT_TRUE(chip->bank(0).flash.is_erased(0, chip->bank(0).flash.size()));

  // SAM3 has no EPA.
  auto sam3 = make("sam3x");
  command(*sam3, 0x400E0A00, EPA, 2);
  EXPECT_EQ(rd(*sam3, 0x400E0A00 + FSR), FRDY | FCMDE);
}

TEST_F(SimSamEefc, RefusedAndLostCommands) {
  auto chip = make("sam4", {{"banks", "2"}});
  constexpr uint32_t E = 0x400E0A00, E1 = 0x400E0C00, F = 0x400000;
  six_wait_states(*chip, E);
  struct {
    uint32_t word;
    uint32_t fsr;
  } refused[] = {
      {0x00000000 | 5, FRDY | FCMDE},       // EA without the key
      {0xA5000000 | 1, FRDY | FCMDE},       // another key
      {0x5A000000 | 0x20, FRDY | FCMDE},    // no such command
      {0x5A000000 | 2048 << 8 | 1, FRDY | FCMDE},  // WP past the bank
      {0x5A000000 | 3 << 8 | SGPB, FRDY | FCMDE},  // GPNVM 3 of three (0 to 2)
  };
  for (const auto &r : refused) {
    wr(*chip, E + FCR, r.word);
    EXPECT_EQ(rd(*chip, E + FSR), r.fsr) << std::hex << r.word;
    EXPECT_EQ(rd(*chip, E + FSR), FRDY);
  }
  // Bank 1's EEFC does not answer GPNVM commands.
  for (uint8_t fcmd : {SGPB, CGPB, GGPB}) {
    command(*chip, E1, fcmd, 1);
    EXPECT_EQ(rd(*chip, E1 + FSR), FRDY | FCMDE);
  }
  EXPECT_EQ(chip->gpnvm.bits.stored, 0u);

  // A command written while FRDY is low is lost; a word without the key or with a command
  // the controller lacks is refused with FCMDE at once, FRDY still low, and the operation in
  // progress goes on.
  fill_latch(*chip, F, 512, 0);
  command(*chip, E, WP, 0);
  command(*chip, E, SGPB, 1);
  EXPECT_EQ(rd(*chip, E + FSR), 0u);
  wr(*chip, E + FCR, 0xA5000000 | SGPB);
  EXPECT_EQ(rd(*chip, E + FSR), FCMDE);
  EXPECT_EQ(rd(*chip, E + FSR), 0u);
  command(*chip, E, 0x20);
  EXPECT_EQ(rd(*chip, E + FSR), FCMDE);
  EXPECT_EQ(finish(*chip, E), FRDY);
  EXPECT_EQ(chip->gpnvm.bits.stored, 0u);
  EXPECT_EQ(rd(*chip, F), 0u);

  // Flash reads and latch writes stall while the bank is busy.
  command(*chip, E, EPA, 2);
  uint32_t v = 0;
  EXPECT_EQ(chip->bus.read(F, 4, v), bus_status::wait);
  EXPECT_EQ(chip->bus.write(F, 4, 0), bus_status::wait);
  EXPECT_EQ(chip->bus.read(F + 0x100000, 4, v), bus_status::ok);  // the other bank is free
  finish(*chip, E);
  EXPECT_EQ(chip->bus.write(F, 2, 0), bus_status::fault);  // the latch takes words
}

TEST_F(SimSamEefc, LockRegionsRefuseEraseAndWrite) {
  auto chip = make("sam4", {{"bank_kb", "128"}});
  constexpr uint32_t E = 0x400E0A00, F = 0x400000;
  six_wait_states(*chip, E);
  command(*chip, E, SLB, 16);  // region 1: pages 16 to 31
  EXPECT_EQ(finish(*chip, E), FRDY);
  command(*chip, E, SLB, 15 * 16 + 3);  // any page of region 15
  finish(*chip, E);
  command(*chip, E, GLB);
  EXPECT_EQ(rd(*chip, E + FRR), 0x8002u);

  fill_latch(*chip, F, 512, 0);
  for (uint32_t word : {0x5A000000u | 20 << 8 | WP, 0x5A000000u | 16 << 8 | EPA | 2, 0x5A000000u | EA}) {
    wr(*chip, E + FCR, word);
    EXPECT_EQ(rd(*chip, E + FSR), FRDY | FLOCKE) << std::hex << word;
  }
  EXPECT_TRUE(chip->bank(0).flash.is_erased(0, 0x20000));
  command(*chip, E, EPA, 32 | 3);  // 32 pages from 32: regions 2 and 3, unlocked
  EXPECT_EQ(finish(*chip, E), FRDY);

  command(*chip, E, CLB, 16);
  finish(*chip, E);
  command(*chip, E, CLB, 15 * 16);
  finish(*chip, E);
  fill_latch(*chip, F, 512, 0x11223344);
  command(*chip, E, EWPL, 20);  // writes and locks region 1
  finish(*chip, E);
  EXPECT_EQ(rd(*chip, F + 20 * 512), 0x11223344u);
  command(*chip, E, GLB);
  EXPECT_EQ(rd(*chip, E + FRR), 0x0002u);
}

// FMR: its reset value and the bits a write changes. On the SAM3 a page written with FWS below
// 6, on the SAM4 below 5, is stored wrong (the model inverts its first word; the rest is right);
// the SAM E7x writes at any FWS. A reset brings FMR back to its reset value.
TEST_F(SimSamEefc, PageWritesNeedSixWaitStatesOnSam3AndSam4) {
  struct {
    const char *model;
    uint32_t eefc, flash;
    uint32_t reset, writable;
    uint32_t fws_needed;
  } cases[] = {
      {"sam3x", 0x400E0A00, 0x80000, 0, 0x01000F01, 6},
      {"sam3u", 0x400E0800, 0x80000, 0, 0x01000F01, 6},
      {"sam4", 0x400E0A00, 0x400000, 0x04000000, 0x05010F01, 5},
      {"same70", 0x400E0C00, 0x400000, 0x04000000, 0x05010F01, 0},
  };
  for (const auto &c : cases) {
    auto chip = make(c.model);
    EXPECT_EQ(rd(*chip, c.eefc + FMR), c.reset) << c.model;
    wr(*chip, c.eefc + FMR, 0xFFFFFFFF);
    EXPECT_EQ(rd(*chip, c.eefc + FMR), c.writable) << c.model;
    system_reset(*chip);
    EXPECT_EQ(rd(*chip, c.eefc + FMR), c.reset) << c.model;

    uint32_t page = chip->bank(0).config().page_size;
    for (uint32_t fws : {0u, 4u, 5u, 6u, 15u}) {
      wr(*chip, c.eefc + FMR, c.reset | fws << 8);
      fill_latch(*chip, c.flash, page, 0x12345678);
      command(*chip, c.eefc, EWP, fws);
      finish(*chip, c.eefc);
      bool wrong = fws < c.fws_needed;
      uint32_t at = c.flash + fws * page;
      EXPECT_EQ(rd(*chip, at), wrong ? 0xEDCBA987u : 0x12345678u) << c.model << " FWS " << fws;
      EXPECT_EQ(rd(*chip, at + 4), 0x12345678u) << c.model << " FWS " << fws;
      EXPECT_EQ(rd(*chip, at + page - 4), 0x12345678u) << c.model << " FWS " << fws;
    }
  }
}

// EPA by sector: the two small sectors of 8 KB at a bank's start take 4, 8 or 16 pages (and
// on the SAM E7x 32, both at once), the sectors after them 16 or 32; a size a sector does not
// take is refused with FCMDE and erases nothing. Bank 1 of a two-bank chip starts with small
// sectors too.
TEST_F(SimSamEefc, ErasePagesTakesTheSizesOfItsSector) {
  struct {
    uint32_t first;  // page in the bank
    uint32_t code;   // FARG bits 1:0: 4, 8, 16, 32 pages
    bool accepted;   // on the SAM4
  } cases[] = {
      {0, 0, true},  {4, 0, true},  {8, 1, true},   {0, 2, true},   {16, 2, true},  {0, 3, false},
      {28, 0, true}, {32, 0, false}, {40, 1, false}, {32, 2, true}, {32, 3, true}, {64, 3, true},
      {2032, 0, false}, {2016, 3, true},
  };
  struct {
    const char *model;
    sim::chip_params params;
    uint32_t bank;
    uint32_t eefc;
    bool small_sectors_take_32;
  } chips[] = {
      {"sam4", {}, 0, 0x400E0A00, false},
      {"sam4", {{"id", "0x29A70EE1"}, {"banks", "2"}}, 1, 0x400E0C00, false},
      {"same70", {}, 0, 0x400E0C00, true},
  };
  for (const auto &k : chips) {
    for (const auto &c : cases) {
      auto chip = make(k.model, k.params);
      eefc &bank = chip->bank(k.bank);
      if (c.first >= bank.pages()) continue;
      std::fill(bank.flash.cells.begin(), bank.flash.cells.end(), 0);
      command(*chip, k.eefc, EPA, c.first | c.code);
      uint32_t count = 4u << c.code;
      bool accepted = c.accepted || (k.small_sectors_take_32 && c.first == 0 && count == 32);
      uint32_t fsr = accepted ? finish(*chip, k.eefc) : rd(*chip, k.eefc + FSR);
      EXPECT_EQ(fsr, accepted ? FRDY : FRDY | FCMDE) << k.model << " " << c.first << "+" << count;
      uint32_t page = bank.config().page_size;
      EXPECT_EQ(bank.flash.is_erased(c.first * page, count * page), accepted) << k.model << " " << c.first;
      if (c.first > 0) {
        EXPECT_EQ(bank.flash.cells[c.first * page - 1], 0) << k.model << " " << c.first;
      }
    }
  }
}

TEST_F(SimSamEefc, FlashErrorSetsFlerrWhereTheControllerHasIt) {
  for (const char *model : {"sam4", "same70", "sam3x"}) {
    auto chip = make(model, {{"flash_error", "1"}});
    uint32_t E = std::string(model) == "sam4" ? 0x400E0A00 : std::string(model) == "same70" ? 0x400E0C00 : 0x400E0A00;
    uint32_t F = std::string(model) == "sam3x" ? 0x80000 : 0x400000;
    fill_latch(*chip, F, 256, 0);
    command(*chip, E, WP, 0);
    uint32_t expected = std::string(model) == "sam3x" ? FRDY : FRDY | FLERR;
    EXPECT_EQ(finish(*chip, E), expected) << model;
    EXPECT_EQ(rd(*chip, F), 0xFFFFFFFFu) << model;  // the cells did not take the page
  }
}

// SGPB and CGPB take effect at once in the stored bits (GGPB shows them); the security bit
// closes the bus only from the next reset, until the ERASE pin clears it.
TEST_F(SimSamEefc, SecurityBitInForceFromTheNextReset) {
  struct {
    const char *model;
    sim::chip_params params;
    uint32_t eefc;
    uint32_t count;
  } cases[] = {
      {"sam3x", {}, 0x400E0A00, 3},
      {"sam4", {}, 0x400E0A00, 2},
      {"sam4", {{"banks", "2"}}, 0x400E0A00, 3},
      {"same70", {}, 0x400E0C00, 9},
  };
  for (const auto &c : cases) {
    auto chip = make(c.model, c.params);
    command(*chip, c.eefc, SGPB, c.count - 1);
    EXPECT_EQ(finish(*chip, c.eefc), FRDY);
    command(*chip, c.eefc, SGPB, c.count);
    EXPECT_EQ(rd(*chip, c.eefc + FSR), FRDY | FCMDE) << c.model;
    command(*chip, c.eefc, SGPB, 0);
    finish(*chip, c.eefc);
    command(*chip, c.eefc, GGPB);
    EXPECT_EQ(rd(*chip, c.eefc + FRR), 1u | 1u << (c.count - 1)) << c.model;
    EXPECT_FALSE(chip->secured());
    system_reset(*chip);
    EXPECT_TRUE(chip->secured());
    uint32_t v = 0;
    EXPECT_EQ(chip->bus.read(0xE000ED00, 4, v), bus_status::fault);

    // The ERASE pin, with the chip's state loaded: everything erased, the bus open again, and
    // no descriptor while the pin is held.
    sim::chip_state state;
    chip->bank(0).flash.program_le(0, 4, 0);
    chip->save(state);
    sim::chip_params erase = c.params;
    erase["erase_pin"] = "1";
    auto erased = make(c.model, erase);
    erased->load(state);
    EXPECT_FALSE(erased->secured());
    EXPECT_EQ(erased->gpnvm.bits.stored, 0u);
    EXPECT_EQ(rd(*erased, erased->bank(0).config().flash_addr), 0xFFFFFFFFu);
    command(*erased, c.eefc, GETD);
    EXPECT_EQ(rd(*erased, c.eefc + FRR), 0u);

    // A chip made secured, as one locked in an earlier life.
    sim::chip_params secured = c.params;
    secured["secured"] = "1";
    EXPECT_TRUE(make(c.model, secured)->secured()) << c.model;
  }
}

TEST_F(SimSamEefc, StateRoundTripsAndIsRefusedWhenItDoesNotFit) {
  auto chip = make("sam4", {{"banks", "2"}, {"bank_kb", "512"}});
  chip->bank(1).flash.program_le(0x100, 4, 0x12345678);
  chip->bank(1).locks[3] = 1;
  chip->gpnvm.bits.stored = 2;
  sim::chip_state state;
  chip->save(state);

  auto again = make("sam4", {{"banks", "2"}, {"bank_kb", "512"}});
  again->load(state);
  EXPECT_EQ(again->bank(1).flash.cells, chip->bank(1).flash.cells);
  EXPECT_EQ(again->bank(1).locks[3], 1);
  EXPECT_EQ(again->gpnvm.bits.stored, 2u);

  sim::chip_params misfits[] = {{{"banks", "1"}, {"bank_kb", "512"}},
                                {{"banks", "2"}, {"bank_kb", "256"}},
                                {{"banks", "2"}, {"bank_kb", "512"}, {"gpnvm", "1"}}};
  for (const auto &p : misfits) {
    auto other = make("sam4", p);
    EXPECT_THROW(other->load(state), std::invalid_argument);
  }
  sim::chip_params bad[] = {{{"banks", "3"}}, {{"bank_kb", "12"}}, {{"gpnvm", "0"}}};
  for (const auto &p : bad) EXPECT_THROW(make("sam4", p), std::invalid_argument);
  EXPECT_THROW(make("same70", {{"banks", "2"}}), std::invalid_argument);
}

// STUI: the bank's range reads the unique identifier and FRDY stays low, every command but SPUI
// is lost; SPUI brings the cells back. A reset ends the mode too.
TEST_F(SimSamEefc, UniqueIdentifierReadsBetweenStuiAndSpui) {
  auto chip = make("sam4");
  constexpr uint32_t E = 0x400E0A00, F = 0x400000;
  six_wait_states(*chip, E);
  fill_latch(*chip, F, 512, 0x12345678);
  command(*chip, E, WP, 0);
  finish(*chip, E);
  command(*chip, E, STUI);
  EXPECT_EQ(rd(*chip, E + FSR), 0u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(rd(*chip, F + 4 * i), eefc::UNIQUE_ID[i]);
  EXPECT_EQ(rd(*chip, F + 16), eefc::UNIQUE_ID[0]);
  command(*chip, E, EA);  // lost
  command(*chip, E, SPUI);
  EXPECT_EQ(rd(*chip, E + FSR), FRDY);
  EXPECT_EQ(rd(*chip, F), 0x12345678u);
  command(*chip, E, STUI);
  system_reset(*chip);
  EXPECT_EQ(rd(*chip, E + FSR), FRDY);
  EXPECT_EQ(rd(*chip, F + 4), 0x12345678u);
}

}  // namespace
