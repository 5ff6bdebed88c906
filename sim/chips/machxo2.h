// A virtual Lattice MachXO2 FPGA on the bench's JTAG chain: its TAP with the configuration
// instructions, the configuration flash of 128-bit rows, the user flash (UFM) of 128-bit pages
// that also holds the embedded block RAM initialisation, the Feature Row and FEABITS, the
// usercode, the busy and fail status, DONE and refresh, the security setting and the
// one-time-programmable settings of both flash sectors.
//
// On this device an erased flash cell reads 0 and programming sets bits: a row programmed
// twice without an erase holds the OR of both writes.
#pragma once

#include <cstdint>
#include <vector>

#include "chip.h"
#include "flash_operation.h"
#include "jtag_chain.h"

namespace sim {

class machxo2 : public chip {
 public:
  // Parameters: idcode (default 0x012BA043, the LCMXO2-1200HC), rows (configuration flash
  // rows; default by IDCODE: 1151 for the 640HC, 2175 for the 1200HC, 3198 for the 2000HC),
  // ufm_pages (user flash pages; default by IDCODE: 191, 511, 639),
  // secured (1: the configuration flash reads as zeros and refuses programming until erased),
  // fail_row (a row whose programming fails), status_busy (1: the status register's busy bit
  // stays set while the busy flag reads idle), stuck_busy (1: an operation never ends).
  explicit machxo2(const chip_params &params);

  // JTAG instructions.
  static constexpr uint32_t IDCODE_PUB = 0xE0;
  static constexpr uint32_t ISC_ENABLE = 0xC6;
  static constexpr uint32_t ISC_ERASE = 0x0E;
  static constexpr uint32_t ISC_NOOP = 0xFF;
  static constexpr uint32_t LSC_INIT_ADDRESS = 0x46;
  static constexpr uint32_t LSC_INIT_ADDR_UFM = 0x47;
  static constexpr uint32_t LSC_WRITE_ADDRESS = 0xB4;
  static constexpr uint32_t LSC_PROG_INCR_NV = 0x70;
  static constexpr uint32_t LSC_READ_INCR_NV = 0x73;
  static constexpr uint32_t LSC_PROG_FEATURE = 0xE4;
  static constexpr uint32_t LSC_READ_FEATURE = 0xE7;
  static constexpr uint32_t LSC_PROG_FEABITS = 0xF8;
  static constexpr uint32_t LSC_READ_FEABITS = 0xFB;
  static constexpr uint32_t ISC_PROGRAM_USERCODE = 0xC2;
  static constexpr uint32_t USERCODE = 0xC0;
  static constexpr uint32_t ISC_PROGRAM_SECURITY = 0xCE;
  static constexpr uint32_t LSC_PROG_OTP = 0xF9;
  static constexpr uint32_t LSC_READ_OTP = 0xFA;
  static constexpr uint32_t ISC_PROGRAM_DONE = 0x5E;
  static constexpr uint32_t ISC_DISABLE = 0x26;
  static constexpr uint32_t LSC_REFRESH = 0x79;
  static constexpr uint32_t LSC_CHECK_BUSY = 0xF0;
  static constexpr uint32_t LSC_READ_STATUS = 0x3C;

  // ISC_ENABLE operands and ISC_ERASE operand bits.
  static constexpr uint8_t ENABLE_SRAM = 0x00;
  static constexpr uint8_t ENABLE_FLASH = 0x08;
  static constexpr uint8_t ERASE_SRAM = 0x01;
  static constexpr uint8_t ERASE_FEATURE = 0x02;
  static constexpr uint8_t ERASE_CFG = 0x04;
  static constexpr uint8_t ERASE_UFM = 0x08;
  // LSC_WRITE_ADDRESS: the page in bits 13:0, the UFM sector selected by bit 30 (the operand's
  // 0x40 in its most significant byte, as the family's command table gives it). LSC_PROG_OTP
  // takes the sector bits of the erase operand (ERASE_CFG, ERASE_UFM): no bit layout for it is
  // at hand, and this one names the sectors as the erase does.
  static constexpr uint32_t ADDRESS_UFM = 1u << 30;
  static constexpr uint32_t ADDRESS_PAGE = 0x3FFF;

  // Status register bits.
  static constexpr uint32_t STATUS_DONE = 1u << 8;
  static constexpr uint32_t STATUS_ISC_ENABLED = 1u << 9;
  static constexpr uint32_t STATUS_BUSY = 1u << 12;
  static constexpr uint32_t STATUS_FAIL = 1u << 13;

  static constexpr int ROW_BYTES = 16;

  // No datasheet figure is at hand for these; estimates in the order of the family's
  // programming times: a flash erase of about a second, a row or the Feature Row about 0.2 ms.
  static constexpr uint64_t FLASH_ERASE_US = 1000000;
  static constexpr uint64_t ROW_PROGRAM_US = 200;
  // The programming flow waits 10 ms after ISC_ENABLE and polls the busy flag after the SRAM
  // erase: the device takes the time the flow gives it (the harsher reading: all of it), and
  // until then a command is lost and the status shows BUSY. The SRAM erase is taken to last
  // as long.
  static constexpr uint64_t ENABLE_US = 10000;
  static constexpr uint64_t SRAM_ERASE_US = 10000;

  jtag_device *jtag_tap() override { return &tap_; }
  bool has_swd() const override { return false; }

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;

  // Non-volatile: the configuration rows, the UFM pages, Feature Row, FEABITS, the usercode,
  // the DONE bit, security, and the sectors made one-time programmable (ERASE_CFG, ERASE_UFM:
  // for ever refusing erase and programming).
  std::vector<uint8_t> cfg;
  std::vector<uint8_t> ufm;
  uint64_t feature_row = 0;
  uint16_t feabits = 0;
  uint32_t usercode = 0;
  bool done_flash = false;
  bool secured = false;
  uint8_t otp = 0;

  // Volatile: the configuration mode (none, SRAM or flash access), the sector and page
  // address, the SRAM holding a design (and DONE in force), the fail flag of the last operation.
  enum class mode { off, sram, flash };
  mode config_mode = mode::off;
  bool address_ufm = false;
  uint32_t address = 0;
  bool running = false;
  bool fail = false;
  // Counts for tests: refreshes made, flash erases started.
  int refreshes = 0;
  int flash_erases = 0;

  uint32_t rows() const { return static_cast<uint32_t>(cfg.size() / ROW_BYTES); }
  uint32_t ufm_pages() const { return static_cast<uint32_t>(ufm.size() / ROW_BYTES); }
  uint32_t status();
  bool busy() { return op_.busy(); }

 private:
  class tap : public jtag_device {
   public:
    tap(machxo2 &owner, uint32_t id) : jtag_device(8, id), owner_(owner) {}
    uint32_t reset_instruction() const override { return IDCODE_PUB; }
    int dr_length(uint32_t instruction) const override;
    std::vector<bool> capture_dr(uint32_t instruction) override;
    void update_dr(uint32_t instruction, const std::vector<bool> &bits) override;
    void update_ir(uint32_t instruction) override;

   private:
    machxo2 &owner_;
  };

  void instruction(uint32_t ir);
  void data(uint32_t ir, const std::vector<bool> &bits);
  std::vector<bool> captured(uint32_t ir);
  // Starts a timed operation when the device takes commands; false when it does not.
  bool start(uint64_t duration_us, std::function<void()> effect);
  // The flash page at the address (configuration row or UFM page), or null past the sector.
  uint8_t *page_at_address();
  void erase(uint8_t operand);

  flash_operation op_;
  tap tap_;
  uint32_t fail_row_;
  bool status_busy_;
};

}  // namespace sim
