// A virtual GD32F4xx as the debugger sees it: DBG_ID, the flash density word, the option bytes
// with the security protection byte SPC, and the flash memory controller FMC (keys, sector and
// mass erase, programming in the width PSZ selects, busy and error bits, the option-byte control
// registers) in front of NOR flash cells laid out in sectors of 16, 64, 128 and 256 KB.
//
// Parameters: id (DBG_ID, default 0x16080413, a GD32F407VET6), flash_kb (main flash, default
// 512; it must end on a sector boundary, at most 3072), density (the word at 0x1FFF7A20, default
// flash_kb in bits 31:16 and 192 KB of SRAM in bits 15:0), spc (the security protection byte as
// shipped, 0xAA = none), fill (the byte the flash starts with, default 0xFF: erased; another
// value stands for old contents), stuck_busy (1: no FMC operation ever finishes), stuck_program
// (1: erases finish, but no word program ever does).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "chip.h"
#include "flash_operation.h"
#include "plain_registers.h"

namespace sim {

class gd32f4_chip : public chip {
 public:
  static constexpr uint32_t FLASH_BASE = 0x08000000;
  static constexpr uint32_t FMC_BASE = 0x40023C00;
  static constexpr uint32_t RCU_BASE = 0x40023800;
  static constexpr uint32_t DBG_ID = 0xE0042000;
  static constexpr uint32_t DENSITY = 0x1FFF7A20;
  static constexpr uint32_t OPTION_BYTES = 0x1FFFC000;  // SPC at +1

  // FMC_STAT bits.
  static constexpr uint32_t STAT_ENDF = 1u << 0;
  static constexpr uint32_t STAT_OPERR = 1u << 1;
  static constexpr uint32_t STAT_WPERR = 1u << 4;
  static constexpr uint32_t STAT_PGMERR = 1u << 6;
  static constexpr uint32_t STAT_PGSERR = 1u << 7;
  static constexpr uint32_t STAT_RDDERR = 1u << 8;
  static constexpr uint32_t STAT_ERRORS = 0x1D2;
  static constexpr uint32_t STAT_BUSY = 1u << 16;

  // FMC_CTL bits.
  static constexpr uint32_t CTL_PG = 1u << 0;
  static constexpr uint32_t CTL_SER = 1u << 1;
  static constexpr uint32_t CTL_MER0 = 1u << 2;
  static constexpr uint32_t CTL_MER1 = 1u << 15;
  static constexpr uint32_t CTL_START = 1u << 16;
  static constexpr uint32_t CTL_LK = 1u << 31;
  // FMC_OBCTL0 bits.
  static constexpr uint32_t OBCTL0_OB_LK = 1u << 0;
  static constexpr uint32_t OBCTL0_OB_START = 1u << 1;

  static constexpr uint8_t SPC_NONE = 0xAA;
  static constexpr uint8_t SPC_HIGH = 0xCC;  // permanent: the option bytes can no longer change

  // Timings. The datasheet's figures are not at hand; these are estimates of the order of NOR
  // flash of this generation in 32-bit width: 16 us per word written, sector erases growing with
  // the sector (100 ms per 16 KB sector up to 1 s per 256 KB sector), 4 s per MB of mass erase,
  // 50 ms to program the option bytes.
  static constexpr uint64_t WORD_PROGRAM_US = 16;
  static constexpr uint64_t OPTION_PROGRAM_US = 50000;
  static constexpr uint64_t MASS_ERASE_US_PER_MB = 4000000;
  static uint64_t sector_erase_us(uint32_t size_kb);
  // How long a program of a stuck controller (stuck_program) takes: for ever, as far as any run
  // can tell.
  static constexpr uint64_t FOREVER_US = 1ull << 50;

  explicit gd32f4_chip(const chip_params &params);
  gd32f4_chip(const gd32f4_chip &) = delete;  // the bus handlers hold this chip's address
  gd32f4_chip &operator=(const gd32f4_chip &) = delete;

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;

  // Non-volatile state: the flash and the option bytes as programmed (OBCTL0 without its OB_LK
  // and OB_START bits, OBCTL1), and as loaded at the last reset.
  nor_flash flash;
  deferred_setting<uint32_t> ob0;
  deferred_setting<uint32_t> ob1;

  uint8_t spc_stored() const { return static_cast<uint8_t>(ob0.stored >> 8); }
  bool protected_now() const { return static_cast<uint8_t>(ob0.in_force >> 8) != SPC_NONE; }
  uint32_t fmc_ctl() const { return ctl_; }
  uint32_t fmc_stat();
  bool busy() { return op_.busy(); }

  // Every value written to FMC_CTL while it was unlocked, in order.
  std::vector<uint32_t> ctl_log;

 private:
  enum class key_state { first, second, locked_out };

  bus_status read_reg(uint32_t offset, uint32_t &value);
  bus_status write_reg(uint32_t offset, uint32_t value);
  void write_ctl(uint32_t value);
  void start_erase(uint32_t value);
  void start_option_programming();
  bus_status write_flash(uint32_t addr, int size, uint32_t value);
  void start(uint64_t duration_us, std::function<void()> effect);
  void reset_controller();
  uint8_t option_byte(uint32_t offset) const;

  uint32_t id_;
  bool stuck_program_;
  // DBG_CTL0 to DBG_CTL2 (low-power debug, timer and watchdog holds), reset only at power-on.
  plain_registers dbg_ctl_{bus, DBG_ID + 4, {0, 0, 0}, "DBG_CTL"};
  // RCU_CTL (IRC16M on and stable, trimmed to the middle), RCU_PLL and RCU_CFG0 at their reset
  // values, back at each system reset.
  plain_registers rcu_{bus, RCU_BASE, {0x00000083, 0x24003010, 0x00000000}, "RCU"};
  uint32_t density_;
  uint32_t ctl_ = CTL_LK;
  uint32_t stat_ = 0;
  uint32_t ws_ = 0;
  uint32_t obctl0_ = 0;
  uint32_t obctl1_ = 0;
  key_state key_ = key_state::first;
  key_state obkey_ = key_state::first;

  flash_operation op_;
};

}  // namespace sim
