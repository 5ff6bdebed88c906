// A virtual STM32G0: DBG_IDCODE, the flash size word, the option bytes with read-out
// protection and write protection, and the flash controller (keys, page and mass erase,
// double-word programming, option programming, busy and error bits) in front of NOR flash cells.
#pragma once

#include <cstdint>

#include "st_flash.h"

namespace sim {

class stm32g0 : public st_flash_chip {
 public:
  // Parameters: idcode (DBG_IDCODE, default 0x20006460), flash_kb (128), flash_size_word (the
  // word at 0x1FFF75E0, default 0xFFFF0000 | flash_kb), ram_kb (36), rdp (low byte of OPTR,
  // 0xAA = level 0), wrp1a and wrp1b (WRP1AR/WRP1BR, default 0x000000FF: no area), and those
  // of st_flash.h (stuck_busy, firmware_sleeps).
  explicit stm32g0(const chip_params &params);

  static constexpr uint32_t PAGE_SIZE = 2048;
  static constexpr uint32_t FLASH_REGS = 0x40022000;
  static constexpr uint32_t DBGMCU = 0x40015800;
  static constexpr uint32_t RCC_BASE = 0x40021000;
  static constexpr uint32_t FLASH_SIZE_WORD = 0x1FFF75E0;
  static constexpr uint32_t OPTION_BYTES = 0x1FFF7800;

  // Datasheet timings: 85 us per double word, 22 ms per page erase and per mass erase. Option
  // programming erases and rewrites the option page: a page erase and a few double words.
  static constexpr uint64_t PROGRAM_US = 85;
  static constexpr uint64_t PAGE_ERASE_US = 22000;
  static constexpr uint64_t MASS_ERASE_US = 22000;
  static constexpr uint64_t OPTION_PROGRAM_US = PAGE_ERASE_US + 16 * PROGRAM_US;

  // Option words, in the order of the option registers.
  enum option : size_t { OPTR, PCROP1ASR, PCROP1AER, WRP1AR, WRP1BR, PCROP1BSR, PCROP1BER, SECR };

  uint32_t idcode;
  uint32_t flash_size_word;

  uint32_t optr() const { return options.in_force[OPTR]; }

 protected:
  void command(uint32_t value) override;
  bus_status write_cells(uint32_t offset, int size, uint32_t value) override;
  bool write_protected(uint32_t offset) const override;

 private:
  bus_status read_option_area(uint32_t addr, int size, uint32_t &value) const;
};

}  // namespace sim
