// The virtual MachXO2 on the bench's JTAG chain, driven through the JTAG engine: identification,
// configuration mode, erase, row programming, busy and fail status, and its saved state; and
// the driver's use of it in the order of a run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/machxo2.h"
#include "dap/dap.h"
#include "jed_fixture.h"
#include "sim_time.h"
#include "target.h"
#include "temp_file.h"

namespace {

using sim::machxo2;

class machxo2_test : public bench_test {
 protected:
  machxo2 &attach(const sim::chip_params &params = {}) {
    probe_with_chip opened = open_probe_with_chip("machxo2", params);
    probe_ = &opened.probe;
    dap_connect(DAP_INTERFACE_JTAG);
    dap_jtag_reset();
    return dynamic_cast<machxo2 &>(opened.chip);
  }

  static void ir(uint32_t code) { dap_jtag_write_ir(code, 8); }
  static void dr(uint64_t value, int bits) {
    uint8_t buf[16] = {};
    for (int i = 0; i < 8; i++) buf[i] = static_cast<uint8_t>(value >> (8 * i));
    dap_jtag_write_dr(buf, bits);
  }
  static uint64_t read(int bits) {
    uint8_t buf[16] = {};
    dap_jtag_read_dr(buf, bits);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(buf[i]) << (8 * i);
    return v;
  }
  static uint32_t status() {
    ir(machxo2::LSC_READ_STATUS);
    return static_cast<uint32_t>(read(32));
  }
  static void command(uint32_t code, uint8_t operand) {
    ir(code);
    dr(operand, 8);
    dap_jtag_flush();
  }
  // ISC_ENABLE, and the wait the device needs before it takes the next command.
  static void enable(uint8_t mode) {
    command(machxo2::ISC_ENABLE, mode);
    sim::advance_us(machxo2::ENABLE_US);
  }
  // Programs one row of 128 bits, all of them value's 64 bits twice.
  // Queues the program of one row of 128 bits: value's 64 bits twice.
  static void program_row(uint64_t value) {
    ir(machxo2::LSC_PROG_INCR_NV);
    uint8_t row[16];
    for (int i = 0; i < 16; i++) row[i] = static_cast<uint8_t>(value >> (8 * (i % 8)));
    dap_jtag_write_dr(row, 128);
  }
  // Sends what is queued and lets the operation started end.
  static void settle(machxo2 &m) {
    dap_jtag_flush();
    sim::advance_us(machxo2::FLASH_ERASE_US);
    EXPECT_FALSE(m.busy());
  }

  sim::probe *probe_ = nullptr;
};

TEST_F(machxo2_test, AnswersItsIdcodeAfterResetAndTakesNoCommandOutsideConfigurationMode) {
  machxo2 &m = attach();
  uint32_t ids[2];
  EXPECT_EQ(dap_jtag_scan_chain(ids, 2), 1);
  EXPECT_EQ(ids[0], 0x012BA043u);

  command(machxo2::ISC_ERASE, 0x0E);
  program_row(~0ull);
  settle(m);
  EXPECT_EQ(m.flash_erases, 0);
  EXPECT_EQ(m.cfg, std::vector<uint8_t>(2175 * 16, 0));
  EXPECT_EQ(status() & machxo2::STATUS_ISC_ENABLED, 0u);

  // In SRAM mode the flash erase is refused with the fail flag.
  enable(machxo2::ENABLE_SRAM);
  command(machxo2::ISC_ERASE, 0x0E);
  EXPECT_EQ(status() & (machxo2::STATUS_ISC_ENABLED | machxo2::STATUS_FAIL),
            machxo2::STATUS_ISC_ENABLED | machxo2::STATUS_FAIL);
  EXPECT_EQ(m.flash_erases, 0);
}

TEST_F(machxo2_test, ProgrammingSetsBitsAndLosesCommandsSentWhileBusy) {
  machxo2 &m = attach();
  enable(machxo2::ENABLE_FLASH);
  command(machxo2::ISC_ERASE, 0x0E);
  ir(machxo2::LSC_CHECK_BUSY);
  EXPECT_EQ(read(1), 1u);
  EXPECT_NE(status() & machxo2::STATUS_BUSY, 0u);
  ir(machxo2::LSC_INIT_ADDRESS);
  program_row(0x1111);  // sent while the erase runs: lost
  settle(m);
  ir(machxo2::LSC_CHECK_BUSY);
  EXPECT_EQ(read(1), 0u);
  EXPECT_EQ(m.cfg[0], 0x00);

  ir(machxo2::LSC_INIT_ADDRESS);
  program_row(0x00000000000000F0ull);
  settle(m);
  ir(machxo2::LSC_INIT_ADDRESS);
  program_row(0x000000000000000Full);  // row 0 again, not erased: bits only add
  settle(m);
  EXPECT_EQ(m.cfg[0], 0xFF);
  EXPECT_EQ(status() & machxo2::STATUS_FAIL, 0u);

  ir(machxo2::LSC_INIT_ADDRESS);
  ir(machxo2::LSC_READ_INCR_NV);
  EXPECT_EQ(read(64), 0xFFull);
  EXPECT_EQ(read(64), 0u);  // the next row: each read advances the address
}

TEST_F(machxo2_test, TakesNoCommandUntilTheEnableTimeAndTheSramEraseHavePassed) {
  machxo2 &m = attach();
  m.cfg[0] = 0x55;
  // Each exchange takes the probe's 2 ms: the erase and the status read come within the 10 ms.
  command(machxo2::ISC_ENABLE, machxo2::ENABLE_FLASH);
  command(machxo2::ISC_ERASE, 0x0E);  // too early: lost
  EXPECT_EQ(status() & machxo2::STATUS_BUSY, machxo2::STATUS_BUSY);
  sim::advance_us(machxo2::ENABLE_US);
  EXPECT_EQ(status() & (machxo2::STATUS_BUSY | machxo2::STATUS_ISC_ENABLED), machxo2::STATUS_ISC_ENABLED);
  EXPECT_EQ(m.flash_erases, 0);

  // The SRAM erase takes its time too: the command after it, before its end, is lost.
  m.running = true;
  command(machxo2::ISC_ERASE, machxo2::ERASE_SRAM);
  ir(machxo2::LSC_CHECK_BUSY);
  EXPECT_EQ(read(1), 1u);
  command(machxo2::ISC_ERASE, 0x0E);
  sim::advance_us(machxo2::SRAM_ERASE_US);
  EXPECT_FALSE(m.busy());
  EXPECT_FALSE(m.running);
  EXPECT_EQ(m.flash_erases, 0);
  EXPECT_EQ(m.cfg[0], 0x55);
}

TEST_F(machxo2_test, UserFlashPagesUsercodeAndOneTimeProgrammableSectors) {
  machxo2 &m = attach();
  EXPECT_EQ(m.ufm_pages(), 511u);
  m.ufm[16 * 7] = 0x80;  // what the user flash held before
  enable(machxo2::ENABLE_FLASH);
  command(machxo2::ISC_ERASE, machxo2::ERASE_FEATURE | machxo2::ERASE_CFG);
  settle(m);
  EXPECT_EQ(m.ufm[16 * 7], 0x80);  // an erase without the UFM bit keeps it

  // LSC_WRITE_ADDRESS with the UFM bit: the page programmed and read back there.
  ir(machxo2::LSC_WRITE_ADDRESS);
  dr(machxo2::ADDRESS_UFM | 7, 32);
  program_row(0x0102);
  settle(m);
  EXPECT_EQ(m.ufm[16 * 7], 0x82);
  EXPECT_EQ(m.cfg[0], 0x00);
  ir(machxo2::LSC_WRITE_ADDRESS);
  dr(machxo2::ADDRESS_UFM | 7, 32);
  ir(machxo2::LSC_READ_INCR_NV);
  EXPECT_EQ(read(64), 0x0182u);

  ir(machxo2::ISC_PROGRAM_USERCODE);
  dr(0xCAFE0001, 32);
  settle(m);
  ir(machxo2::USERCODE);
  EXPECT_EQ(read(32), 0xCAFE0001u);

  // The configuration sector made one-time programmable: its erase fails and changes nothing,
  // for ever; the UFM still erases.
  command(machxo2::LSC_PROG_OTP, machxo2::ERASE_CFG);
  settle(m);
  m.cfg[3] = 0x33;
  command(machxo2::ISC_ERASE, machxo2::ERASE_CFG);
  EXPECT_EQ(status() & machxo2::STATUS_FAIL, machxo2::STATUS_FAIL);
  command(machxo2::ISC_ERASE, machxo2::ERASE_UFM);
  settle(m);
  EXPECT_EQ(m.cfg[3], 0x33);
  EXPECT_EQ(m.usercode, 0xCAFE0001u);
  EXPECT_EQ(m.ufm[16 * 7], 0x00);
  sim::chip_state state;
  m.save(state);
  machxo2 copy(sim::chip_params{});
  copy.load(state);
  EXPECT_EQ(copy.otp, machxo2::ERASE_CFG);
  EXPECT_EQ(copy.usercode, 0xCAFE0001u);
}

TEST_F(machxo2_test, StateRoundTripsAndRefusesAnotherFlashSize) {
  // The configuration flash of each part, by its IDCODE.
  EXPECT_EQ(machxo2(sim::chip_params{{"idcode", "0x012BA043"}}).rows(), 2175u);
  EXPECT_EQ(machxo2(sim::chip_params{{"idcode", "0x012BB043"}}).rows(), 3198u);
  machxo2 &m = attach({{"idcode", "0x012B9043"}});
  EXPECT_EQ(m.rows(), 1151u);
  m.cfg[5] = 0x5A;
  m.feature_row = 0x1234;
  m.feabits = 0x0402;
  m.done_flash = true;
  sim::chip_state state;
  m.save(state);

  machxo2 copy(sim::chip_params{{"idcode", "0x012B9043"}});
  copy.load(state);
  EXPECT_EQ(copy.cfg, m.cfg);
  EXPECT_EQ(copy.feature_row, 0x1234u);
  EXPECT_EQ(copy.feabits, 0x0402u);
  copy.power_on();
  EXPECT_TRUE(copy.running);  // DONE set in flash: the configuration loads at power-on

  machxo2 larger(sim::chip_params{});
  EXPECT_THROW(larger.load(state), std::invalid_argument);
}

TEST_F(machxo2_test, DriverErasesOnceWithOrWithoutTheEraseStepAndRunsTheDesignAtDeselect) {
  jed_content c = jed_design("LCMXO2-1200HC");
  std::string path = write_temp_file("design.jed", jed_file("LCMXO2-1200HC", c));
  const target_ops_t *ops = target_get_ops("lcmxo2");
  for (bool erase : {true, false}) {
    machxo2 &m = attach();
    target_options_t o = no_actions();
    o.erase = erase;
    o.program = true;
    o.verify = true;
    o.file_name = path.c_str();
    run_driver_actions(ops, o);
    EXPECT_EQ(m.flash_erases, 1) << erase;
    EXPECT_FALSE(m.running);  // the SRAM stays cleared until deselect
    ops->deselect();
    EXPECT_TRUE(m.done_flash);
    EXPECT_TRUE(m.running);
    EXPECT_EQ(m.refreshes, 1);
    EXPECT_EQ(m.cfg, c.rows);
  }
  unlink(path.c_str());
}

}  // namespace
