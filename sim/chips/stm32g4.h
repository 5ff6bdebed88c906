// A virtual STM32G4: DBGMCU_IDCODE, the flash size word, the eleven option registers, and the
// flash controller of its category: category 3 (STM32G471/73/74/83/84) with the DBANK option
// bit choosing one bank of 4 KB pages or two banks of 2 KB pages (bank 2 at 0x08040000, after
// a gap on the parts below 512 KB), categories 2 and 4 (STM32G431/41, STM32G491/A1) with one
// bank of 2 KB pages and the DBANK bit reserved at 0. MER1/MER2, BKER, double-word programming,
// write protection per bank, read-out protection. The option area at 0x1FFF7800 (bank 1's
// words) and 0x1FFFF800 (bank 2's) holds the stored option words, each with its complement.
#pragma once

#include <cstdint>

#include "st_flash.h"

namespace sim {

class stm32g4 : public st_flash_chip {
 public:
  // Parameters: idcode (DBGMCU_IDCODE, default 0x10006469; its low 12 bits give the category),
  // flash_kb (default 128 for category 2, else 512), flash_size_word (default 0xFFFF0000 |
  // flash_kb), dbank (category 3: 1 dual-bank, the default; 0 single-bank), rdp (0xAA),
  // wrp1a, wrp1b, wrp2a, wrp2b (WRPxyR, default 0x000000FF: no area), and those of st_flash.h.
  explicit stm32g4(const chip_params &params);

  static constexpr uint32_t FLASH_REGS = 0x40022000;
  static constexpr uint32_t DBGMCU = 0xE0042000;
  static constexpr uint32_t RCC_BASE = 0x40021000;
  static constexpr uint32_t FLASH_SIZE_WORD = 0x1FFF75E0;
  static constexpr uint32_t BANK2_BASE = 0x08040000;
  static constexpr uint32_t OPTR_DBANK = 1u << 22;

  static constexpr uint32_t CR_BKER = 1u << 11;
  static constexpr uint32_t CR_MER2 = 1u << 15;

  // Datasheet maxima: 83 us per double word, 24.5 ms per page erase, 24.6 ms per mass erase.
  // Option programming erases and rewrites the option page: a page erase and a few double words.
  static constexpr uint64_t PROGRAM_US = 83;
  static constexpr uint64_t PAGE_ERASE_US = 24500;
  static constexpr uint64_t MASS_ERASE_US = 24600;
  static constexpr uint64_t OPTION_PROGRAM_US = PAGE_ERASE_US + 16 * PROGRAM_US;

  // Option words, in the order of the option registers (the driver's fuse sections).
  enum option : size_t { OPTR, PCROP1SR, PCROP1ER, WRP1AR, WRP1BR, SEC1R, PCROP2SR, PCROP2ER, WRP2AR, WRP2BR, SEC2R };

  uint32_t idcode;
  uint32_t flash_size_word;
  bool has_dbank;  // category 3

  // The bank mode in force: two banks of 2 KB pages.
  bool dual_bank() const { return has_dbank && (options.in_force[OPTR] & OPTR_DBANK); }
  uint32_t page_size() const { return has_dbank && !dual_bank() ? 4096 : 2048; }

 protected:
  void command(uint32_t value) override;
  bus_status write_cells(uint32_t offset, int size, uint32_t value) override;
  uint32_t option_write(size_t i, uint32_t value) const override;
  bool write_protected(uint32_t offset) const override;

 private:
  // The cell offset of a main-flash address offset (from 0x08000000) in the bank mode in force;
  // false in the gap and past the end.
  bool cell_of(uint32_t offset, uint32_t &cell) const;
  uint32_t read_option_area(uint32_t addr) const;
  bool page_erase(uint32_t value);
};

}  // namespace sim
