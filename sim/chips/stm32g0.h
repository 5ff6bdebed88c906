// A virtual STM32G0: DBG_IDCODE, the flash size word, the option bytes with read-out
// protection and write protection, and the flash controller (keys, page and mass erase,
// double-word programming, busy and error bits) in front of NOR flash cells.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "chip.h"
#include "flash_operation.h"

namespace sim {

class stm32g0 : public chip {
 public:
  // Parameters: idcode (DBG_IDCODE, default 0x20006460), flash_kb (128), flash_size_word (the
  // word at 0x1FFF75E0, default 0xFFFF0000 | flash_kb), ram_kb (36), rdp (low byte of OPTR,
  // 0xAA = level 0), wrp1a and wrp1b (WRP1AR/WRP1BR, default 0x000000FF: no area),
  // stuck_busy (1: BSY never clears once set), firmware_sleeps (1: the firmware stops the chip
  // with the debug clocks off, so the bus answers only while the core is in reset or halted).
  explicit stm32g0(const chip_params &params);

  static constexpr uint32_t FLASH_BASE = 0x08000000;
  static constexpr uint32_t PAGE_SIZE = 2048;
  static constexpr uint32_t FLASH_REGS = 0x40022000;
  static constexpr uint32_t DBGMCU = 0x40015800;
  static constexpr uint32_t FLASH_SIZE_WORD = 0x1FFF75E0;
  static constexpr uint32_t OPTION_BYTES = 0x1FFF7800;

  // FLASH_SR bits.
  static constexpr uint32_t SR_EOP = 1u << 0;
  static constexpr uint32_t SR_OPERR = 1u << 1;
  static constexpr uint32_t SR_PROGERR = 1u << 3;
  static constexpr uint32_t SR_WRPERR = 1u << 4;
  static constexpr uint32_t SR_PGAERR = 1u << 5;
  static constexpr uint32_t SR_SIZERR = 1u << 6;
  static constexpr uint32_t SR_PGSERR = 1u << 7;
  static constexpr uint32_t SR_MISSERR = 1u << 8;
  static constexpr uint32_t SR_FASTERR = 1u << 9;
  static constexpr uint32_t SR_RDERR = 1u << 14;
  static constexpr uint32_t SR_OPTVERR = 1u << 15;
  static constexpr uint32_t SR_ERRORS = 0xC3FA;
  static constexpr uint32_t SR_BSY1 = 1u << 16;
  static constexpr uint32_t SR_CFGBSY = 1u << 18;

  // FLASH_CR bits.
  static constexpr uint32_t CR_PG = 1u << 0;
  static constexpr uint32_t CR_PER = 1u << 1;
  static constexpr uint32_t CR_MER1 = 1u << 2;
  static constexpr uint32_t CR_STRT = 1u << 16;
  static constexpr uint32_t CR_OPTSTRT = 1u << 17;
  static constexpr uint32_t CR_EOPIE = 1u << 24;
  static constexpr uint32_t CR_ERRIE = 1u << 25;
  static constexpr uint32_t CR_OPTLOCK = 1u << 30;
  static constexpr uint32_t CR_LOCK = 1u << 31;

  // Datasheet timings: 85 us per double word, 22 ms per page erase and per mass erase.
  static constexpr uint64_t PROGRAM_US = 85;
  static constexpr uint64_t PAGE_ERASE_US = 22000;
  static constexpr uint64_t MASS_ERASE_US = 22000;

  nor_flash flash;
  std::vector<uint8_t> ram;
  // The option-byte area as stored: each option word followed by its complement.
  std::vector<uint8_t> option_bytes;
  uint32_t idcode;
  uint32_t flash_size_word;
  bool firmware_sleeps;

  // Every value written to FLASH_CR while it was unlocked, in order.
  std::vector<uint32_t> cr_log;

  uint32_t optr() const { return load_le(option_bytes, 0x00, 4); }
  uint32_t wrp1ar() const { return load_le(option_bytes, 0x18, 4); }
  uint32_t wrp1br() const { return load_le(option_bytes, 0x20, 4); }
  void set_option(uint32_t offset, uint32_t value);
  // Read-out protection level 1 or 2 (any RDP byte but 0xAA).
  bool read_protected() const { return (optr() & 0xFF) != 0xAA; }

  uint32_t flash_cr() const { return cr_; }
  uint32_t flash_sr();  // as a read sees it, busy bits included
  bool busy() { return op_.busy(); }

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;

 private:
  enum class key_state { first, second, locked_out };

  bus_status read_reg(uint32_t offset, int size, uint32_t &value);
  bus_status write_reg(uint32_t offset, int size, uint32_t value);
  bus_status write_keyr(uint32_t value);
  bus_status write_optkeyr(uint32_t value);
  void write_cr(uint32_t value);
  void start_erase(uint32_t value);
  bus_status write_flash(uint32_t addr, int size, uint32_t value);
  bool page_write_protected(uint32_t page) const;
  void raise(uint32_t errors);
  void start(uint64_t duration_us, std::function<void()> cells);
  void reset_controller();

  uint32_t cr_ = CR_LOCK | CR_OPTLOCK;
  uint32_t sr_ = 0;
  uint32_t acr_ = 0x00040600;
  uint32_t dbgmcu_[3] = {0, 0, 0};
  key_state keyr_ = key_state::first;
  key_state optkeyr_ = key_state::first;

  // The program or erase in progress: its cells change when it ends.
  flash_operation op_;

  // The first word of a double word, waiting for the second.
  bool half_pending_ = false;
  uint32_t half_addr_ = 0;
  uint32_t half_value_ = 0;
};

}  // namespace sim
