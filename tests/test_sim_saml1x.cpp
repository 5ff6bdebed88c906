// The virtual SAM L10/L11 on its own memory bus: the BootROM's exchange through BCC0/BCC1 (park,
// the plain and the keyed chip erase, a status posted by its checks), the debug access level
// gating the flash, the NVMCTRL at its secure or non-secure base, and the state between runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chips/saml1x.h"
#include "chips/saml1x_digest.h"
#include "sim_bus_fixture.h"
#include "sim_time.h"

namespace {

using sim::bus_status;
using sim::saml1x_chip;
using state = saml1x_chip::bootrom_state;

constexpr uint32_t DSU_STATUSA = 0x41002101;
constexpr uint32_t DSU_STATUSB = 0x41002102;
constexpr uint32_t BCC0 = 0x41002120;
constexpr uint32_t BCC1 = 0x41002124;

class SimSaml1x : public chip_bus_test {
 protected:

  // nRESET pulsed with SWCLK low, then the core released from its reset extension.
  static void reset_into_bootrom(saml1x_chip &c) {
    c.on_pins(false, false, false);
    c.on_pins(true, false, false);
    EXPECT_EQ(rd(c, DSU_STATUSA, 1) & 2u, 2u);
    wr(c, DSU_STATUSA, 1, 0x02);
  }
  // A word to the BootROM; the answer it posts, or 0 when none comes within wait_us.
  static uint32_t exchange(saml1x_chip &c, uint32_t word, uint64_t wait_us = 2000) {
    wr(c, BCC0, 4, word);
    EXPECT_TRUE(rd(c, DSU_STATUSB, 1) & 0x40);  // BCCD0: not yet taken
    return answer(c, wait_us);
  }
  static uint32_t answer(saml1x_chip &c, uint64_t wait_us = 2000) {
    sim::advance_us(wait_us);
    EXPECT_EQ(rd(c, DSU_STATUSB, 1) & 0x40, 0u);
    if ((rd(c, DSU_STATUSB, 1) & 0x80) == 0) return 0;
    uint32_t r = rd(c, BCC1);
    EXPECT_EQ(rd(c, DSU_STATUSB, 1) & 0x80, 0u);  // reading BCC1 takes the word
    return r;
  }
  static bus_status read_status(saml1x_chip &c, uint32_t addr) {
    uint32_t v = 0;
    return c.bus.read(addr, 4, v);
  }

  saml1x_chip l11{{}};
  saml1x_chip l10{{{"id", "0x20840000"}}};
};

TEST_F(SimSaml1x, ParametersFollowTheDeviceId) {
  EXPECT_TRUE(l11.secure());
  EXPECT_FALSE(l10.secure());
  EXPECT_EQ(l11.nvmctrl_base(), 0x41005000u);
  EXPECT_EQ(l10.nvmctrl_base(), 0x41004000u);
  saml1x_chip ls(sim::chip_params{{"id", "0x20870001"}, {"flash_kb", "512"}});
  EXPECT_TRUE(ls.secure());
  EXPECT_EQ(ls.flash.size(), 512u * 1024);
  for (const sim::chip_params &bad : {sim::chip_params{{"dal", "3"}}, sim::chip_params{{"ce_key", "1,2,3"}},
                                      sim::chip_params{{"ce_key", "1,2,3,4,5"}}, sim::chip_params{{"flash_kb", "0"}}})
    EXPECT_THROW(saml1x_chip{bad}, std::invalid_argument);
}

// Until the BootROM parks the core, the debugger reaches the DSU alone; park answers 0x39.
TEST_F(SimSaml1x, ParkFreesTheFlashForTheDebugger) {
  reset_into_bootrom(l11);
  EXPECT_EQ(read_status(l11, 0), bus_status::fault);
  EXPECT_EQ(read_status(l11, 0x41005018), bus_status::fault);
  EXPECT_EQ(exchange(l11, 0x444247AA), 0xEC000039u);
  EXPECT_EQ(l11.bootrom(), state::parked);
  EXPECT_EQ(l11.park_count(), 1);
  EXPECT_EQ(read_status(l11, 0), bus_status::ok);
  EXPECT_EQ(rd(l11, 0x41005018, 1) & saml1x_chip::STATUS_READY, saml1x_chip::STATUS_READY);
  EXPECT_EQ(read_status(l11, 0x41004018), bus_status::fault);  // no NVMCTRL at the non-secure base

  // A reset without the extension boots the firmware: no exchange, the flash reachable.
  l11.on_pins(false, true, true);
  l11.on_pins(true, true, true);
  EXPECT_EQ(l11.bootrom(), state::booted);
  wr(l11, BCC0, 4, 0x444247AA);
  sim::advance_us(2000);
  EXPECT_EQ(rd(l11, DSU_STATUSB, 1) & 0xC0, 0x40u);  // nobody takes the word
  EXPECT_EQ(read_status(l11, 0), bus_status::ok);
}

TEST_F(SimSaml1x, ChipEraseThePlainAndTheKeyedWay) {
  l10.flash.program_le(0, 4, 0);
  reset_into_bootrom(l10);
  EXPECT_EQ(exchange(l10, 0x44424755), 0xEC000020u);
  EXPECT_EQ(exchange(l10, 0x444247E2), 0xEC000040u);  // no keyed erase on a part without TrustZone
  EXPECT_EQ(exchange(l10, 0x444247E3), 0xEC000024u);
  EXPECT_EQ(answer(l10, l10.chip_erase_us() / 2), 0u);
  EXPECT_EQ(answer(l10, l10.chip_erase_us()), 0xEC000021u);
  EXPECT_TRUE(l10.flash.is_erased(0, l10.flash.size()));

  saml1x_chip keyed(sim::chip_params{{"ce_key", "0x11111111,0x22222222,0x33333333,0x44444444"}});
  keyed.flash.program_le(0, 4, 0);
  reset_into_bootrom(keyed);
  EXPECT_EQ(exchange(keyed, 0x444247E3), 0xEC000040u);  // the TrustZone parts take the key only
  struct {
    uint32_t key[4];
    uint32_t answer;
  } cases[] = {{{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0xEC000041},
               {{0x11111111, 0x22222222, 0x33333333, 0x44444445}, 0xEC000041},
               {{0x11111111, 0x22222222, 0x33333333, 0x44444444}, 0xEC000021}};
  for (const auto &c : cases) {
    EXPECT_EQ(exchange(keyed, 0x444247E2), 0xEC000024u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(exchange(keyed, c.key[i]), 0u);
    EXPECT_EQ(exchange(keyed, c.key[3], keyed.chip_erase_us() + 1000), c.answer);
  }
  EXPECT_TRUE(keyed.flash.is_erased(0, keyed.flash.size()));
}

// A configuration row whose CRC or hash does not match makes the BootROM post an error before
// any command and park nothing; a chip erase brings both rows back as shipped.
TEST_F(SimSaml1x, TheBootRomChecksTheConfigurationRows) {
  struct {
    bool bocor;
    uint32_t offset;
    uint32_t error;
  } cases[] = {{false, 0x08, 0xEC000042}, {false, 0x1C, 0xEC000042}, {true, 0x04, 0xEC000043},
               {true, 0x10, 0xEC000043}, {true, 0xF0, 0xEC000043}};
  for (const auto &c : cases) {
    saml1x_chip chip{{{"id", "0x20840000"}}};
    (c.bocor ? chip.bocor : chip.user_row).program_le(c.offset, 1, 0x00);
    reset_into_bootrom(chip);
    EXPECT_EQ(answer(chip), c.error) << c.offset;
    EXPECT_EQ(exchange(chip, 0x444247AA), c.error);
    EXPECT_EQ(exchange(chip, 0x444247E3), 0xEC000024u);
    EXPECT_EQ(answer(chip, chip.chip_erase_us()), 0xEC000021u);
    EXPECT_EQ(exchange(chip, 0x444247AA), 0xEC000039u);
  }
  // Bytes outside what the CRC and the hash cover do not matter.
  l10.user_row.program_le(0x40, 1, 0);
  reset_into_bootrom(l10);
  EXPECT_EQ(exchange(l10, 0x444247AA), 0xEC000039u);
}

// DAL 0 leaves the DSU alone; DAL 1 takes the BOCOR away, and on a TrustZone part the flash and
// the User Row too. SDAL0 lowers the level from the next reset; a chip erase restores it.
TEST_F(SimSaml1x, DebugAccessLevelGatesTheMemories) {
  struct {
    const char *id;
    const char *dal;
    bus_status flash, user_row, bocor;
  } cases[] = {
      {"0x20840000", "2", bus_status::ok, bus_status::ok, bus_status::ok},
      {"0x20840000", "1", bus_status::ok, bus_status::ok, bus_status::fault},
      {"0x20830000", "1", bus_status::fault, bus_status::fault, bus_status::fault},
      {"0x20830000", "0", bus_status::fault, bus_status::fault, bus_status::fault},
  };
  for (const auto &c : cases) {
    saml1x_chip chip{{{"id", c.id}, {"dal", c.dal}}};
    reset_into_bootrom(chip);
    EXPECT_EQ(exchange(chip, 0x444247AA), 0xEC000039u);
    EXPECT_EQ(rd(chip, DSU_STATUSB, 1) & 3u, static_cast<uint32_t>(c.dal[0] - '0'));
    EXPECT_EQ(read_status(chip, 0), c.flash) << c.id << " " << c.dal;
    EXPECT_EQ(read_status(chip, 0x00804000), c.user_row);
    EXPECT_EQ(read_status(chip, 0x0080C000), c.bocor);
  }

  reset_into_bootrom(l10);
  exchange(l10, 0x444247AA);
  wr(l10, 0x41004000, 2, 0xA54B);
  sim::advance_us(saml1x_chip::PAGE_WRITE_US);
  EXPECT_FALSE(l10.nvm_busy());
  EXPECT_EQ(rd(l10, DSU_STATUSB, 1) & 3u, 2u);  // in force from the next reset
  reset_into_bootrom(l10);
  EXPECT_EQ(rd(l10, DSU_STATUSB, 1) & 3u, 0u);
  EXPECT_EQ(exchange(l10, 0x444247E3), 0xEC000024u);
  EXPECT_EQ(answer(l10, l10.chip_erase_us()), 0xEC000021u);
  reset_into_bootrom(l10);
  EXPECT_EQ(rd(l10, DSU_STATUSB, 1) & 3u, 2u);
}

TEST_F(SimSaml1x, NvmctrlKeysPagesAndErrorFlags) {
  constexpr uint32_t B = 0x41004000;
  reset_into_bootrom(l10);
  exchange(l10, 0x444247AA);
  wr(l10, B + 0x1C, 4, 0x100);
  wr(l10, B + 0x00, 2, 0x5A02);
  EXPECT_EQ(rd(l10, B + 0x14, 1), saml1x_chip::INTFLAG_KEYE);
  wr(l10, B + 0x14, 1, 0xFF);
  wr(l10, B + 0x00, 2, 0xA57F);
  EXPECT_EQ(rd(l10, B + 0x14, 1), saml1x_chip::INTFLAG_PROGE);
  wr(l10, B + 0x14, 1, 0xFF);

  // Manual writes after reset: a full page waits for WP; with CTRLC.MANW clear it goes at once.
  for (uint32_t i = 0; i < 64; i += 4) wr(l10, 0x100 + i, 4, 0x12345678);
  EXPECT_TRUE(l10.flash.is_erased(0x100, 64));
  wr(l10, B + 0x00, 2, 0xA504);
  sim::advance_us(saml1x_chip::PAGE_WRITE_US);
  EXPECT_EQ(rd(l10, 0x13C), 0x12345678u);
  wr(l10, B + 0x08, 1, 0);
  for (uint32_t i = 0; i < 64; i += 4) wr(l10, 0x140 + i, 4, 0x0F0F0F0F);
  EXPECT_EQ(read_status(l10, 0x140), bus_status::wait);
  sim::advance_us(saml1x_chip::PAGE_WRITE_US);
  EXPECT_EQ(rd(l10, 0x17C), 0x0F0F0F0Fu);
  EXPECT_EQ(rd(l10, B + 0x14, 1), saml1x_chip::INTFLAG_DONE);

  wr(l10, B + 0x1C, 4, 0x104);  // any address inside the row
  wr(l10, B + 0x00, 2, 0xA502);
  EXPECT_EQ(rd(l10, B + 0x18, 1) & saml1x_chip::STATUS_READY, 0u);
  sim::advance_us(saml1x_chip::ROW_ERASE_US);
  EXPECT_FALSE(l10.nvm_busy());
  EXPECT_TRUE(l10.flash.is_erased(0x100, 256));
}

// The BootROM's own checks against published vectors: the CRC-32 check value of "123456789"
// with the DSU's convention (reflected, initial 0xFFFFFFFF, no final XOR: the catalogue's
// CRC-32/JAMCRC, 0x340BC6D9, the complement of the IEEE CRC-32's 0xCBF43926), and the SHA-256
// examples of FIPS 180-2 (one block, two blocks, a million 'a') and of the empty message.
TEST(SimSaml1xDigest, PublishedVectors) {
  auto bytes = [](const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  EXPECT_EQ(sim::bootrom_crc32(bytes("123456789")), 0x340BC6D9u);
  EXPECT_EQ(sim::bootrom_crc32(bytes("")), 0xFFFFFFFFu);
  struct {
    std::vector<uint8_t> message;
    const char *digest;
  } cases[] = {
      {bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    std::array<uint8_t, 32> digest = sim::bootrom_sha256(c.message);
    std::string hex;
    for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex, c.digest) << c.message.size();
  }
}

// A command written while an operation runs is ignored and sets PROGE; ADDR takes its write at
// once (no stall), and the operation keeps the row it started on. Page-buffer writes stall.
TEST_F(SimSaml1x, ACommandWhileBusyIsIgnoredWithProge) {
  constexpr uint32_t B = 0x41004000;
  reset_into_bootrom(l10);
  exchange(l10, 0x444247AA);
  l10.flash.program_le(0x100, 4, 0);
  l10.flash.program_le(0x200, 4, 0);
  wr(l10, B + 0x1C, 4, 0x100);
  wr(l10, B + 0x00, 2, 0xA502);
  EXPECT_EQ(l10.bus.write(B + 0x1C, 4, 0x200), bus_status::ok);
  EXPECT_EQ(rd(l10, B + 0x1C), 0x200u);
  wr(l10, B + 0x00, 2, 0xA502);
  EXPECT_EQ(l10.bus.write(0x300, 4, 0), bus_status::wait);
  sim::advance_us(saml1x_chip::ROW_ERASE_US);
  EXPECT_EQ(rd(l10, B + 0x14, 1), saml1x_chip::INTFLAG_DONE | saml1x_chip::INTFLAG_PROGE);
  EXPECT_TRUE(l10.flash.is_erased(0x100, 256));
  EXPECT_FALSE(l10.flash.is_erased(0x200, 4));
}

// Worn cells: an automatic page write runs its time, leaves them as they were and sets NVME.
TEST_F(SimSaml1x, AWornPageWriteSetsNvme) {
  constexpr uint32_t B = 0x41004000;
  saml1x_chip worn{{{"id", "0x20840000"}, {"worn", "1"}}};
  reset_into_bootrom(worn);
  exchange(worn, 0x444247AA);
  wr(worn, B + 0x08, 1, 0);
  for (uint32_t i = 0; i < 64; i += 4) wr(worn, 0x400 + i, 4, 0);
  EXPECT_FALSE(rd(worn, B + 0x18, 1) & saml1x_chip::STATUS_READY);
  sim::advance_us(saml1x_chip::PAGE_WRITE_US);
  EXPECT_EQ(rd(worn, B + 0x14, 1), saml1x_chip::INTFLAG_DONE | saml1x_chip::INTFLAG_NVME);
  EXPECT_TRUE(worn.flash.is_erased(0x400, 64));
}

// A word written to BCC0 before the BootROM took the one before replaces it: the key of a
// keyed erase whose words come faster than it takes them arrives short and nothing answers.
TEST_F(SimSaml1x, WordsWrittenFasterThanTheBootRomTakesThemAreLost) {
  reset_into_bootrom(l11);
  EXPECT_EQ(exchange(l11, 0x444247E2), 0xEC000024u);
  for (int i = 0; i < 4; i++) {
    wr(l11, BCC0, 4, 0xFFFFFFFF);
    sim::advance_us(saml1x_chip::BOOTROM_TAKE_US - 150);
  }
  EXPECT_EQ(answer(l11, l11.chip_erase_us() + 1000), 0u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(exchange(l11, 0xFFFFFFFF), 0u);  // the rest of the key
  EXPECT_EQ(answer(l11, l11.chip_erase_us() + 1000), 0xEC000021u);
}

// CEKEY2 of zeros: no key sent matches, zeros included. BCWEN cleared closes the BOCOR to row
// erases and page writes from the next reset (LOCKE); together nothing brings the key back.
TEST_F(SimSaml1x, ZeroCekey2AndClearedBcwenLeaveNoFullChipErase) {
  constexpr uint32_t B = 0x41005000;
  saml1x_chip chip{{{"ce_key", "0,0,0,0"}}};
  chip.bocor.program_le(4, 4, 0xFFFDFFFF);  // BCWEN, bit 49
  chip.seal_bocor();
  reset_into_bootrom(chip);
  EXPECT_EQ(exchange(chip, 0x444247E2), 0xEC000024u);
  for (int i = 0; i < 3; i++) exchange(chip, 0);
  EXPECT_EQ(exchange(chip, 0, chip.chip_erase_us() + 1000), 0xEC000041u);

  reset_into_bootrom(chip);
  EXPECT_EQ(exchange(chip, 0x444247AA), 0xEC000039u);
  wr(chip, B + 0x1C, 4, saml1x_chip::BOCOR_ADDR);
  wr(chip, B + 0x00, 2, 0xA502);
  EXPECT_EQ(rd(chip, B + 0x14, 1), saml1x_chip::INTFLAG_LOCKE);
  wr(chip, B + 0x14, 1, 0xFF);
  wr(chip, B + 0x08, 1, 0);
  for (uint32_t i = 0; i < 64; i += 4) wr(chip, saml1x_chip::BOCOR_ADDR + 0x40 + i, 4, 0);
  EXPECT_EQ(rd(chip, B + 0x14, 1), saml1x_chip::INTFLAG_LOCKE);

  // With BCWEN still set the row takes a new key (from the next reset on) after an erase.
  saml1x_chip open{{{"ce_key", "0,0,0,0"}}};
  reset_into_bootrom(open);
  exchange(open, 0x444247AA);
  wr(open, B + 0x1C, 4, saml1x_chip::BOCOR_ADDR);
  wr(open, B + 0x00, 2, 0xA502);
  sim::advance_us(saml1x_chip::ROW_ERASE_US);
  EXPECT_EQ(rd(open, B + 0x14, 1), saml1x_chip::INTFLAG_DONE);
  EXPECT_TRUE(open.bocor.is_erased(0, saml1x_chip::ROW_SIZE));
}

TEST_F(SimSaml1x, StateRoundTripsAndRefusesAnotherChip) {
  l11.flash.program_le(0x10, 4, 0);
  l11.bocor.program_le(0x40, 4, 0);
  l11.dal.stored = 1;
  sim::chip_state st;
  l11.save(st);
  saml1x_chip copy{{}};
  copy.load(st);
  EXPECT_EQ(copy.flash.cells, l11.flash.cells);
  EXPECT_EQ(copy.bocor.cells, l11.bocor.cells);
  EXPECT_EQ(copy.dal.stored, 1);
  EXPECT_EQ(copy.dal.in_force, 2);

  saml1x_chip bigger(sim::chip_params{{"flash_kb", "128"}});
  EXPECT_THROW(bigger.load(st), std::invalid_argument);
  st["dal"] = {7};
  EXPECT_THROW(copy.load(st), std::invalid_argument);
  st.erase("bocor");
  EXPECT_THROW(copy.load(st), std::invalid_argument);
}

}  // namespace
