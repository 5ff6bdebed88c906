// The SPI NOR flash model on its own pins: identification, SFDP, the write-enable latch, busy,
// page program and erases, continuous read mode, HOLD, XIP reads and its saved state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "chips/spi_nor.h"
#include "sim_time.h"

namespace {

using sim::spi_nor;

// IO1-IO3 pulled high: HOLD# inactive.
constexpr uint8_t LINES_HIGH = 0x0E;

std::vector<uint8_t> transaction(spi_nor &f, const std::vector<uint8_t> &out, uint8_t levels = LINES_HIGH) {
  std::vector<uint8_t> in;
  f.select();
  for (uint8_t b : out) in.push_back(f.exchange(b, levels));
  f.deselect();
  return in;
}

spi_nor flash(const sim::chip_params &params = {{"continuous", "0"}}) {
  sim::reset_time();
  return spi_nor(params);
}

void settle(spi_nor &f) {
  sim::advance_us(spi_nor::SECTOR_ERASE_US);
  EXPECT_FALSE(f.busy());
}

TEST(SimSpiNor, AnswersItsJedecIdAndSfdpTables) {
  spi_nor f = flash({{"continuous", "0"}, {"flash", "sfdp_16m"}});
  EXPECT_EQ(transaction(f, {0x9F, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x18}));
  std::vector<uint8_t> header = transaction(f, {0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(header.begin() + 5, header.begin() + 9), (std::vector<uint8_t>{'S', 'F', 'D', 'P'}));
  EXPECT_EQ(header[13], 0x00);  // parameter header 1: the basic table
  uint32_t pointer = header[17] | header[18] << 8 | header[19] << 16;
  // Word 2 of the basic table: the density.
  std::vector<uint8_t> word2 = transaction(f, {0x5A, 0, 0, static_cast<uint8_t>(pointer + 4), 0, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(word2.begin() + 5, word2.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x07}));

  spi_nor old = flash({{"continuous", "0"}, {"flash", "jedec_2m"}});
  EXPECT_EQ(transaction(old, {0x5A, 0, 0, 0, 0, 0, 0}), std::vector<uint8_t>(7, 0xFF));
  EXPECT_THROW(flash({{"flash", "nor_99m"}}), std::invalid_argument);
}

TEST(SimSpiNor, ProgramAndEraseNeedWriteEnableAndIgnoreCommandsWhileBusy) {
  spi_nor f = flash();
  transaction(f, {0x02, 0x00, 0x01, 0x00, 0x12});  // no write enable: ignored
  EXPECT_EQ(f.cells.cells[0x100], 0xFF);

  transaction(f, {0x06});
  EXPECT_EQ(transaction(f, {0x05, 0})[1], spi_nor::SR1_WEL);
  transaction(f, {0x02, 0x00, 0x01, 0xFF, 0x0F, 0xF0});  // wraps to the start of the page
  EXPECT_EQ(transaction(f, {0x05, 0, 0})[2], spi_nor::SR1_WEL | spi_nor::SR1_WIP);
  transaction(f, {0x06});
  transaction(f, {0x20, 0x00, 0x00, 0x00});  // while busy: lost
  settle(f);
  EXPECT_EQ(transaction(f, {0x05, 0})[1], 0);  // WEL cleared at the end
  EXPECT_EQ(f.cells.cells[0x1FF], 0x0F);
  EXPECT_EQ(f.cells.cells[0x100], 0xF0);

  transaction(f, {0x06});
  transaction(f, {0x02, 0x00, 0x01, 0xFF, 0xF3});  // bits only clear
  settle(f);
  EXPECT_EQ(f.cells.cells[0x1FF], 0x03);

  transaction(f, {0x06});
  transaction(f, {0x20, 0x00, 0x01, 0x23});  // the sector holding 0x123
  settle(f);
  EXPECT_EQ(f.cells.cells[0x1FF], 0xFF);
  EXPECT_EQ(f.executed, (std::vector<uint8_t>{0x06, 0x02, 0x06, 0x02, 0x06, 0x20}));
}

TEST(SimSpiNor, ContinuousReadModeTakesTheFirstClocksAsAddressAndModeBits) {
  spi_nor f = flash({});  // as a boot stage leaves it
  ASSERT_TRUE(f.continuous);
  // Each clock's nibble is IO3-IO0; clocks 6 and 7 are the mode bits. IO1 high and IO0 low
  // make them 0x22, which keeps the mode: the bytes are an address, not a command.
  EXPECT_EQ(transaction(f, {0x00, 0x9F, 0x00, 0x00}, 0x02), std::vector<uint8_t>(4, 0xFF));
  EXPECT_TRUE(f.continuous);
  // A JEDEC ID command clocked with every line high: taken as address and mode 0xFF, which
  // ends the mode; only the next one is answered.
  EXPECT_EQ(transaction(f, {0x9F, 0, 0, 0}, LINES_HIGH), std::vector<uint8_t>(4, 0xFF));
  EXPECT_FALSE(f.continuous);
  EXPECT_EQ(transaction(f, {0x9F, 0, 0, 0})[1], 0xEF);

  // Fewer than eight clocks carry no mode bits: the mode stays.
  spi_nor g = flash({});
  g.select();
  g.deselect();
  EXPECT_TRUE(g.continuous);
  uint8_t out[1];
  g.xip_read(0x0B, 0, 8, 1, out, 1);
  EXPECT_EQ(out[0], 0xFF);  // a flash still in that mode takes no read command
}

TEST(SimSpiNor, QuadEnableDecidesHoldAndQuadReads) {
  spi_nor f = flash({{"continuous", "0"}, {"qe", "0"}});
  // IO3 is HOLD# without the quad-enable bit: low, the flash ignores the clocks.
  EXPECT_EQ(transaction(f, {0x9F, 0, 0, 0}, 0x06), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(transaction(f, {0x9F, 0, 0, 0}, LINES_HIGH)[1], 0xEF);

  f.cells.cells[0x10] = 0x42;
  uint8_t out[1];
  f.xip_read(0x6B, 0x10, 8, 4, out, 1);
  EXPECT_EQ(out[0], 0xFF);  // refused without QE
  f.xip_read(0x0B, 0x10, 8, 1, out, 1);
  EXPECT_EQ(out[0], 0x42);
  f.xip_read(0x0B, 0x10, 0, 1, out, 1);
  EXPECT_NE(out[0], 0x42);  // wrong dummy cycles

  spi_nor quad = flash();
  quad.cells.cells[0x10] = 0x42;
  quad.xip_read(0x6B, 0x10, 8, 4, out, 1);
  EXPECT_EQ(out[0], 0x42);
  quad.xip_read(0x6B, 0x10, 8, 1, out, 1);
  EXPECT_NE(out[0], 0x42);  // data on four lines read on one
}

TEST(SimSpiNor, StateRoundTripsAndRefusesAnotherSize) {
  spi_nor f = flash();
  f.cells.cells[7] = 0x70;
  sim::chip_state state;
  f.save(state);
  spi_nor copy = flash({{"qe", "0"}});
  copy.load(state);
  EXPECT_EQ(copy.cells.cells[7], 0x70);
  EXPECT_EQ(copy.sr2 & spi_nor::SR2_QE, spi_nor::SR2_QE);
  EXPECT_FALSE(copy.continuous);
  spi_nor larger = flash({{"flash", "sfdp_16m"}});
  EXPECT_THROW(larger.load(state), std::invalid_argument);
}

TEST(SimSpiNor, AByteCutShortByChipSelectSpoilsTheCommand) {
  spi_nor f = flash();
  f.select();
  f.exchange(0x06, LINES_HIGH);
  f.cut_byte();  // a second byte begun and cut
  f.deselect();
  EXPECT_EQ(f.sr1 & spi_nor::SR1_WEL, 0);
  f.select();
  f.cut_byte();  // selected in the middle of a byte: the next ones are misaligned
  EXPECT_EQ(f.exchange(0x9F, LINES_HIGH), 0xFF);
  EXPECT_EQ(f.exchange(0x00, LINES_HIGH), 0xFF);
  f.deselect();
  EXPECT_TRUE(f.executed.empty());
}

// Status registers as the W25Q..JV keep them: non-volatile writes take 10 ms and survive the
// power cycle of the state file, 50h writes only the volatile copy; BP, TB, SEC and CMP protect
// cells from program and erase; SRP with WP# low (QE clear), and SRL, lock the registers; the
// security register lock bits only ever set.
TEST(SimSpiNor, StatusRegistersProtectCellsAndThemselves) {
  spi_nor f = flash({{"continuous", "0"}, {"flash", "sfdp_2m_protected"}});
  EXPECT_EQ(f.sr1, 0x1C);
  transaction(f, {0x06});
  transaction(f, {0x20, 0x00, 0x00, 0x00});
  transaction(f, {0x06});
  transaction(f, {0xC7});
  EXPECT_FALSE(f.busy());
  EXPECT_EQ(f.executed, (std::vector<uint8_t>{0x06, 0x06}));  // neither erase is executed under protection

  transaction(f, {0x50});
  transaction(f, {0x01, 0x00, 0x02});
  EXPECT_EQ(f.sr1, 0x00);
  EXPECT_EQ(f.nv_sr1, 0x1C);
  EXPECT_FALSE(f.busy());  // a volatile write takes no time
  transaction(f, {0x06});
  transaction(f, {0x02, 0x00, 0x10, 0x00, 0x42});
  settle(f);
  EXPECT_EQ(f.cells.cells[0x1000], 0x42);
  sim::chip_state state;
  f.save(state);
  spi_nor again = flash({{"continuous", "0"}});
  again.load(state);
  EXPECT_EQ(again.sr1, 0x1C);  // powered up protected again

  // BP 001 with TB: the lower 64 KB; with CMP as well, all but it.
  spi_nor g = flash({{"continuous", "0"}, {"sr1", "0x24"}, {"sr2", "0x42"}});
  EXPECT_FALSE(g.is_protected(0x00FFFF));
  EXPECT_TRUE(g.is_protected(0x010000));
  transaction(g, {0x06});
  transaction(g, {0x01, 0x24, 0x02});  // non-volatile: busy, then in force
  EXPECT_TRUE(g.busy());
  settle(g);
  EXPECT_TRUE(g.is_protected(0x00FFFF));
  EXPECT_EQ(g.nv_sr2, 0x02);

  // SRP with WP# low refuses writes while QE is clear; SRL always.
  for (auto params : {sim::chip_params{{"continuous", "0"}, {"sr1", "0x80"}, {"sr2", "0"}, {"wp_low", "1"}},
                      sim::chip_params{{"continuous", "0"}, {"sr1", "0x80"}, {"sr2", "0x01"}}}) {
    spi_nor h = flash(params);
    transaction(h, {0x50});
    transaction(h, {0x01, 0x1C, 0x00});
    EXPECT_EQ(h.sr1, 0x80);
  }
  spi_nor quad = flash({{"continuous", "0"}, {"sr1", "0x80"}, {"wp_low", "1"}});  // QE set: IO2 is no WP#
  transaction(quad, {0x50});
  transaction(quad, {0x01, 0x80, 0x42});
  EXPECT_EQ(quad.sr2, 0x42);

  // WPS: the individual locks instead, all set at power-up; 64 KB blocks open whole, 4 KB
  // sectors in the lowest and highest block.
  spi_nor w = flash({{"continuous", "0"}, {"sr3", "0x04"}});
  EXPECT_EQ(transaction(w, {0x3D, 0x01, 0x00, 0x00, 0})[4], 1);
  transaction(w, {0x06});
  transaction(w, {0x39, 0x01, 0x80, 0x00});
  transaction(w, {0x06});
  transaction(w, {0x39, 0x00, 0xF0, 0x00});
  EXPECT_FALSE(w.is_protected(0x010000));
  EXPECT_FALSE(w.is_protected(0x01FFFF));
  EXPECT_TRUE(w.is_protected(0x020000));
  EXPECT_FALSE(w.is_protected(0x00F000));
  EXPECT_TRUE(w.is_protected(0x00E000));
  EXPECT_EQ(transaction(w, {0x3D, 0x01, 0x00, 0x00, 0})[4], 0);
  transaction(w, {0x06});
  transaction(w, {0xC7});
  EXPECT_FALSE(w.busy());  // locks remain elsewhere
  w.save(state);
  w.load(state);
  EXPECT_TRUE(w.is_protected(0x010000));  // locked again at power-up

  // A lock bit set stays set.
  spi_nor otp = flash({{"continuous", "0"}, {"sr2", "0x0A"}});
  transaction(otp, {0x06});
  transaction(otp, {0x31, 0x02});
  settle(otp);
  EXPECT_EQ(otp.nv_sr2, 0x0A);
}

}  // namespace
