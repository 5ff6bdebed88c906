// The virtual RP2040 through the engine: its three debug ports on the multi-drop bus, the
// rescue port's reset, the blocks held in reset, the SSI's locked settings, DMA paced by the
// SSI, and the XIP window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/rp2040.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"

namespace {

using sim::rp2040;

constexpr uint32_t CORE0 = 0x01002927, CORE1 = 0x11002927, RESCUE = 0xF1002927;
constexpr uint32_t RESETS_CLR = 0x4000F000;
constexpr uint32_t SS_CTRL = 0x4001800C;
constexpr uint32_t SSI_CTRLR0 = 0x18000000, SSI_SSIENR = 0x18000008, SSI_SER = 0x18000010,
                   SSI_BAUDR = 0x18000014, SSI_DMACR = 0x1800004C, SSI_DR0 = 0x18000060, SSI_RXFLR = 0x18000024,
                   SSI_SR = 0x18000028;
constexpr uint32_t SR_BUSY = 1, SR_TFE = 4;
constexpr uint32_t CH0 = 0x50000000, CH1 = 0x50000040;

class rp2040_test : public bench_test {
 protected:
  rp2040 &attach(const sim::chip_params &params = {}) {
    probe_with_chip opened = open_probe_with_chip("rp2040", params);
    return dynamic_cast<rp2040 &>(opened.chip);
  }
  static void select_port(uint32_t targetsel) {
    dap_set_dp_version(2);
    dap_set_target_id(targetsel);
    dap_reset_link();
  }
  // The SSI in 8-bit standard SPI mode with both DMA requests.
  static void spi_mode() {
    dap_write_word(RESETS_CLR, rp2040::RESET_DMA | rp2040::RESET_IO_QSPI | rp2040::RESET_PADS_QSPI);
    dap_write_word(SSI_SSIENR, 0);
    dap_write_word(SSI_BAUDR, 2);
    dap_write_word(SSI_CTRLR0, 0x00070000);
    dap_write_word(SSI_SER, 1);
    dap_write_word(SSI_SSIENR, 1);
    dap_write_word(SSI_DMACR, 3);
  }
  // A DMA channel set to move count bytes: from SRAM into DR0, or from DR0 into SRAM.
  static void dma_channel(uint32_t base, bool into_ssi, uint32_t count) {
    dap_write_word(base + 0x10, into_ssi ? 0x00130811 | (static_cast<uint32_t>(base == CH1) << 11) : 0x00138023);
    dap_write_word(base + 0x14, into_ssi ? rp2040::SRAM_BASE : SSI_DR0);
    dap_write_word(base + 0x18, into_ssi ? SSI_DR0 : rp2040::SRAM_BASE + 0x1000);
    dap_write_word(base + 0x1C, count);
  }
};

TEST_F(rp2040_test, EachDebugPortAnswersOnlyToItsTargetsel) {
  rp2040 &chip = attach();
  for (uint32_t targetsel : {RESCUE, CORE0, CORE1}) {
    select_port(targetsel);
    EXPECT_EQ(dap_read_idcode(), 0x0BC12477u) << std::hex << targetsel;
    if (targetsel == RESCUE) dap_clear_pwrup_req();
  }
  // Core 1 sees the same SRAM as core 0.
  select_port(CORE1);
  dap_write_word(rp2040::SRAM_BASE + 8, 0x5A5A1234);
  EXPECT_EQ(chip.sram[8], 0x34);

  // Instance 2 does not exist; nor does anything answer before the dormant wake-up.
  program_result_t r = run_in_child([] { select_port(0x21002927); });
  EXPECT_EQ(r.err, "Error: invalid response during transfer (count = 0/1, status = 7)\n");
  r = run_in_child([] {
    dap_set_dp_version(1);
    dap_reset_link();
  });
  EXPECT_EQ(r.status, 1);
}

TEST_F(rp2040_test, TheRescuePortsPowerRequestHoldsTheChipInReset) {
  rp2040 &chip = attach();
  select_port(CORE0);
  dap_write_word(rp2040::SRAM_BASE, 0x11223344);
  dap_write_word(RESETS_CLR, rp2040::RESET_IO_QSPI);
  EXPECT_EQ(chip.resets & rp2040::RESET_IO_QSPI, 0u);

  select_port(RESCUE);  // raises the power-up request
  EXPECT_TRUE(chip.held_in_rescue());
  EXPECT_TRUE(chip.core.in_reset());
  program_result_t r = run_in_child([] {
    select_port(CORE0);
    dap_read_word(rp2040::SRAM_BASE);
  });
  EXPECT_EQ(r.status, 1);

  dap_clear_pwrup_req();
  EXPECT_FALSE(chip.held_in_rescue());
  EXPECT_FALSE(chip.core.in_reset());
  EXPECT_EQ(chip.resets, rp2040::RESET_ALL);  // the blocks start in reset again
  select_port(CORE0);
  EXPECT_EQ(dap_read_word(rp2040::SRAM_BASE), 0x11223344u);  // SRAM keeps its contents
  EXPECT_EQ(dap_read_byte(0x13), 3u);                        // the boot ROM's version
}

TEST_F(rp2040_test, BlocksInResetAndAnEnabledSsiIgnoreTheirSettings) {
  rp2040 &chip = attach();
  select_port(CORE0);
  dap_write_word(SS_CTRL, 0x300);
  EXPECT_EQ(dap_read_word(SS_CTRL), 0u);  // IO_QSPI still in reset
  spi_mode();
  dap_write_word(SS_CTRL, 0x300);
  EXPECT_EQ(dap_read_word(SS_CTRL), 0x300u);
  dap_write_word(SSI_CTRLR0, 0x001F0300);  // enabled: refused
  EXPECT_EQ(dap_read_word(SSI_CTRLR0), 0x00070000u);
  EXPECT_EQ(chip.ssi.ctrlr0, 0x00070000u);

  // With the SSI disabled the XIP window stalls: the probe's WAIT retries run out.
  dap_write_word(SSI_SSIENR, 0);
  program_result_t r = run_in_child([] { dap_read_word(0x13000000); });
  EXPECT_EQ(r.err, "Error: invalid response during transfer (count = 2/3, status = 2)\n");
}

TEST_F(rp2040_test, DmaThroughTheSsiNeedsTheReceiveChannelRunning) {
  rp2040 &chip = attach({{"continuous", "0"}});
  select_port(CORE0);
  spi_mode();
  dap_write_word(0x40018004, 0);  // SCLK to the SSI
  dap_write_word(0x40018014, 0);
  dap_write_word(0x4001801C, 0);
  dap_write_word(SS_CTRL, 0x200);  // selected
  dap_write_word(0x40020008, 0x56);
  dap_write_word(0x40020010, 0x5A);
  dap_write_word(0x40020014, 0x5A);
  std::vector<uint8_t> jedec(20, 0);
  jedec[0] = 0x9F;
  dap_write_block(rp2040::SRAM_BASE, jedec.data(), 20);

  // The transmit channel alone: the receive FIFO fills at 16 bytes, the rest are lost.
  dma_channel(CH1, true, 20);
  sim::advance_us(1000);
  EXPECT_EQ(dap_read_word(SSI_RXFLR), 16u);
  EXPECT_EQ(dap_read_word(CH1 + 0x10) & (1u << 24), 0u);
  dap_write_word(SS_CTRL, 0x300);

  // Receive channel first, then transmit: every byte lands, and BUSY lasts while they shift
  // (at the slowest SSI clock from the ring oscillator's 1.8 MHz, 291 ms a byte).
  dap_write_word(SSI_SSIENR, 0);  // empties the FIFOs
  dap_write_word(SSI_BAUDR, 0xFFFE);
  dap_write_word(SSI_SSIENR, 1);
  dap_write_word(SS_CTRL, 0x200);
  dma_channel(CH0, false, 20);
  dma_channel(CH1, true, 20);
  EXPECT_NE(dap_read_word(CH0 + 0x10) & (1u << 24), 0u);
  sim::advance_us(5000000);
  EXPECT_NE(dap_read_word(CH0 + 0x10) & (1u << 24), 0u);  // 17 bytes in
  sim::advance_us(1000000);
  EXPECT_EQ(dap_read_word(CH0 + 0x10) & (1u << 24), 0u);
  dap_write_word(SS_CTRL, 0x300);
  EXPECT_EQ(std::vector<uint8_t>(chip.sram.begin() + 0x1001, chip.sram.begin() + 0x1004),
            (std::vector<uint8_t>{0xEF, 0x40, 0x15}));
}

// At the ring oscillator's slowest 1.8 MHz and BAUDR 2 a byte takes 8.9 us: on a 50 MHz wire
// that is ten SWD transfers of one packet (each exchange costs far more). The SSI shows the byte
// busy, the receive FIFO fills a byte at a time, an empty one reads 0, and chip select raised
// before the eighth clock loses the command.
TEST_F(rp2040_test, TheSsiShiftsEachByteInTimeAndChipSelectCutsItShort) {
  rp2040 &chip = attach({{"continuous", "0"}});
  dap_swj_clock(50000000);
  select_port(CORE0);
  spi_mode();
  for (uint32_t ctrl : {0x40018004u, 0x40018014u, 0x4001801Cu}) dap_write_word(ctrl, 0);
  dap_write_word(0x40020008, 0x56);
  dap_write_word(0x40020010, 0x5A);
  dap_write_word(0x40020014, 0x5A);

  // Write enable, chip select raised in the same packet: busy, nothing received yet, the
  // command lost.
  dap_write_word_req(SS_CTRL, 0x200);
  dap_write_word_req(SSI_DR0, 0x06);
  dap_read_word_req(SSI_SR);
  dap_write_word_req(SS_CTRL, 0x300);
  dap_transfer();
  EXPECT_EQ(dap_get_response(2) & (SR_BUSY | SR_TFE), SR_BUSY | SR_TFE);  // the byte is in the shifter
  EXPECT_EQ(chip.flash.sr1 & sim::spi_nor::SR1_WEL, 0);
  EXPECT_TRUE(chip.flash.executed.empty());
  EXPECT_EQ(dap_read_word(SSI_RXFLR), 1u);  // the SSI went on shifting into nothing
  dap_read_word(SSI_DR0);
  dap_write_word_req(SSI_DR0, 0x00);
  dap_read_word_req(SSI_DR0);
  dap_transfer();
  EXPECT_EQ(dap_get_response(1), 0u);  // not received yet: an empty FIFO reads 0
  dap_read_word(SSI_DR0);

  // Waited for (an exchange of its own): taken.
  dap_write_word(SS_CTRL, 0x200);
  dap_write_word(SSI_DR0, 0x06);
  EXPECT_EQ(dap_read_word(SSI_SR) & (SR_BUSY | SR_TFE), SR_TFE);
  EXPECT_EQ(dap_read_word(SSI_RXFLR), 1u);
  dap_read_word(SSI_DR0);
  dap_write_word(SS_CTRL, 0x300);
  EXPECT_EQ(chip.flash.executed, std::vector<uint8_t>{0x06});

  // A status read: the status byte is there only once both bytes have shifted.
  dap_write_word_req(SS_CTRL, 0x200);
  dap_write_word_req(SSI_DR0, 0x05);
  dap_write_word_req(SSI_DR0, 0x00);
  for (int i = 0; i < 12; i++) dap_read_word_req(SSI_RXFLR);
  dap_read_word_req(SSI_DR0);
  dap_read_word_req(SSI_DR0);
  dap_write_word_req(SS_CTRL, 0x300);
  dap_transfer();
  EXPECT_EQ(dap_get_response(3), 0u);
  EXPECT_EQ(dap_get_response(14), 2u);
  EXPECT_EQ(dap_get_response(16), sim::spi_nor::SR1_WEL);

  // A faster ring oscillator shifts a byte in 1.3 us.
  attach({{"continuous", "0"}, {"rosc_khz", "12000"}});
  dap_swj_clock(50000000);
  select_port(CORE0);
  spi_mode();
  dap_write_word_req(SSI_DR0, 0x00);
  dap_read_word_req(SSI_RXFLR);
  dap_read_word_req(SSI_RXFLR);
  dap_transfer();
  EXPECT_EQ(dap_get_response(2), 1u);
}

}  // namespace
