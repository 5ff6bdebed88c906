// A virtual Nuvoton M480 as the debugger sees it: SYS_PDID, the register write protection
// (SYS_REGLCTL), and the flash memory controller's In-System Programming interface (FMC_ISPCTL,
// FMC_ISPADDR, FMC_ISPDAT, FMC_ISPCMD, FMC_ISPTRG, FMC_ISPSTS, FMC_MPDATn) in front of the main
// flash (two banks) and the User Configuration words CONFIG0 to CONFIG3.
//
// Parameters: pdid (SYS_PDID, default 0x00D48410, an M484SIDAE), flash_kb (main flash, default
// 512), config0 to config3 (the User Configuration words as shipped, default 0xFFFFFFFF; bit 1 of
// CONFIG0 clear is the security lock), fill (the byte the flash starts with, default 0xFF:
// erased; another value stands for old contents), worn (1: worn-out cells that no longer take a
// program, so every program leaves a result other than its data), worn_at (an address in the
// main flash: only the 64-bit word there is worn out), ispff (1: the ISP fail flag reads set
// after every reset, as boot code whose last ISP command failed leaves it), stuck_busy (1: no ISP
// command ever finishes), stuck_program (1: erases and reads finish, but no program ever does).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chip.h"
#include "flash_operation.h"

namespace sim {

class m480_chip : public chip {
 public:
  static constexpr uint32_t SYS_PDID = 0x40000000;
  static constexpr uint32_t SYS_REGLCTL = 0x40000100;
  static constexpr uint32_t FMC_BASE = 0x4000C000;
  static constexpr uint32_t PAGE_SIZE = 4096;
  static constexpr uint32_t CONFIG_ADDR = 0x00300000;  // ISP address of CONFIG0
  static constexpr uint32_t CONFIG_WORDS = 4;

  // FMC_ISPCTL bits.
  static constexpr uint32_t ISPCTL_ISPEN = 1u << 0;
  static constexpr uint32_t ISPCTL_BS = 1u << 1;
  static constexpr uint32_t ISPCTL_SPUEN = 1u << 2;
  static constexpr uint32_t ISPCTL_APUEN = 1u << 3;
  static constexpr uint32_t ISPCTL_CFGUEN = 1u << 4;
  static constexpr uint32_t ISPCTL_LDUEN = 1u << 5;
  static constexpr uint32_t ISPCTL_ISPFF = 1u << 6;
  // FMC_ISPSTS bits.
  static constexpr uint32_t ISPSTS_ISPBUSY = 1u << 0;
  static constexpr uint32_t ISPSTS_ISPFF = 1u << 6;

  // ISP command codes.
  static constexpr uint32_t CMD_READ = 0x00;
  static constexpr uint32_t CMD_PROGRAM = 0x21;
  static constexpr uint32_t CMD_PAGE_ERASE = 0x22;
  static constexpr uint32_t CMD_BANK_ERASE = 0x23;
  static constexpr uint32_t CMD_CHIP_ERASE = 0x26;
  static constexpr uint32_t CMD_MULTI_PROGRAM = 0x61;

  // Timings. The datasheet's figures are not at hand; these are estimates. The erases take the
  // fixed waits the vendor's ISP sequences leave after them (80 ms after a page erase, 320 ms after
  // a bank or whole-chip erase), so the polls that follow find them done. A 32-bit word programs
  // in about 30 us, as NOR flash of this generation does; a multi-word step of two words in twice
  // that.
  static constexpr uint64_t PAGE_ERASE_US = 80000;
  static constexpr uint64_t BANK_ERASE_US = 320000;
  static constexpr uint64_t CHIP_ERASE_US = 320000;
  static constexpr uint64_t WORD_PROGRAM_US = 30;
  // How long a program of a stuck controller (stuck_program) takes: for ever, as far as any run
  // can tell.
  static constexpr uint64_t FOREVER_US = 1ull << 50;

  explicit m480_chip(const chip_params &params);
  m480_chip(const m480_chip &) = delete;  // the bus handlers hold this chip's address
  m480_chip &operator=(const m480_chip &) = delete;

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;

  // Non-volatile state: the main flash, the User Configuration words, and the security lock as
  // stored (CONFIG0 bit 1 clear) and as in force since the last reset.
  nor_flash flash;
  nor_flash config{CONFIG_WORDS * 4};
  deferred_setting<uint8_t> security;

  uint32_t config_word(uint32_t k) const { return load_le(config.cells, 4 * k, 4); }
  bool secured() const { return security.in_force != 0; }
  bool registers_unlocked() const { return reglctl_open_; }
  const bool worn;
  static constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;
  const uint32_t worn_at;
  const bool ispff_at_reset;
  const bool stuck_program;
  uint32_t ispctl() const { return ispctl_; }
  bool busy() { return op_.busy(); }

  // Every ISP command triggered, as (command, address), in order.
  struct isp_command {
    uint32_t cmd;
    uint32_t addr;
    bool operator==(const isp_command &) const = default;
  };
  std::vector<isp_command> command_log;

 private:
  bus_status fmc_read(uint32_t offset, uint32_t &value);
  bus_status fmc_write(uint32_t offset, uint32_t value);
  void trigger();
  void fail();
  bool worn_cells(const nor_flash &cells, uint32_t offset) const;
  void reset_peripherals();
  void update_security_stored();
  bool in_main_flash(uint32_t addr, uint32_t length) const { return addr < flash.size() && length <= flash.size() - addr; }
  bool in_config(uint32_t addr) const { return addr - CONFIG_ADDR < CONFIG_WORDS * 4; }

  uint32_t pdid_;
  int reglctl_step_ = 0;  // how many of 0x59, 0x16, 0x88 came in a row
  bool reglctl_open_ = false;
  uint32_t ispctl_ = 0;
  uint32_t ispaddr_ = 0;
  uint32_t ispdat_ = 0;
  uint32_t ispcmd_ = 0;
  uint32_t reg_1c_ = 0;  // FMC register at 0x1C: 1 while the whole-chip erase is enabled
  std::array<uint32_t, 4> mpdat_{};

  // The ISP command in progress: FMC_ISPTRG reads 1 until it ends.
  flash_operation op_;
};

}  // namespace sim
