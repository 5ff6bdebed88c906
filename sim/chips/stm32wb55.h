// A virtual STM32WB55: DBGMCU_IDCODE, the flash size word, the option registers with FLASH_SFR
// (SFSA, FSD) and the secure area at the top of the flash that the debugger can neither read,
// erase nor program, and the flash controller at 0x58004000 (4 KB pages, double-word
// programming, BSY and CFGBSY, error bits).
#pragma once

#include <cstdint>

#include "st_flash.h"

namespace sim {

class stm32wb55 : public st_flash_chip {
 public:
  // Parameters: idcode (DBGMCU_IDCODE, default 0x20016495), flash_kb (1024), flash_size_word
  // (default 0xFFFF0000 | flash_kb), sfsa (first secure page, default 0xF4), fsd (1: no secure
  // area; default 0), rdp (0xAA), wrp1a and wrp1b (default 0x000000FF: no area), and those of
  // st_flash.h.
  explicit stm32wb55(const chip_params &params);

  static constexpr uint32_t PAGE_SIZE = 4096;
  static constexpr uint32_t FLASH_REGS = 0x58004000;
  static constexpr uint32_t DBGMCU = 0xE0042000;
  static constexpr uint32_t RCC_BASE = 0x58000000;
  static constexpr uint32_t FLASH_SIZE_WORD = 0x1FFF75E0;
  static constexpr uint32_t SFR_FSD = 1u << 8;

  // Datasheet maxima: 83 us per double word, 24.5 ms per page erase, 24.6 ms per mass erase.
  static constexpr uint64_t PROGRAM_US = 83;
  static constexpr uint64_t PAGE_ERASE_US = 24500;
  static constexpr uint64_t MASS_ERASE_US = 24600;
  static constexpr uint64_t OPTION_PROGRAM_US = PAGE_ERASE_US + 16 * PROGRAM_US;

  enum option : size_t { OPTR, PCROP1ASR, PCROP1AER, WRP1AR, WRP1BR, PCROP1BSR, PCROP1BER, IPCCBR, SFR, SRRVR };

  uint32_t idcode;
  uint32_t flash_size_word;

  // The start of the secure area in force (the flash size when there is none).
  uint32_t secure_start() const;

 protected:
  void command(uint32_t value) override;
  bus_status write_cells(uint32_t offset, int size, uint32_t value) override;
  uint32_t option_write(size_t i, uint32_t value) const override;
  bool debugger_may_access(uint32_t addr) const override;
  bool write_protected(uint32_t offset) const override;
};

}  // namespace sim
