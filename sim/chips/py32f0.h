// A virtual Puya PY32F002A or PY32F002B: DBG_IDCODE, the flash controller (keys, 128-byte
// pages whose erase starts with a write into the flash, page programming through the page
// buffer with PGSTRT and the page's last word, 4 KB sectors of write protection), the option
// registers with programming started by a write of the trigger word after OPTSTRT, the stored
// option words at 0x1FFF0E80, read-out protection.
#pragma once

#include <array>
#include <cstdint>

#include "st_flash.h"

namespace sim {

class py32f0 : public st_flash_chip {
 public:
  // Parameters: idcode (DBG_IDCODE, default 0x60001000, a PY32F002A with 20 KB of flash;
  // 0x20220064 a PY32F002B with 24 KB), flash_kb (default by idcode), rdp (0xAA), wrpr (FLASH_WRPR,
  // one bit per 4 KB sector, 0 protecting it; default 0xFFFF), and those of st_flash.h.
  explicit py32f0(const chip_params &params);

  static constexpr uint32_t PAGE_SIZE = 128;
  static constexpr uint32_t SECTOR_SIZE = 4096;
  static constexpr uint32_t FLASH_REGS = 0x40022000;
  static constexpr uint32_t DBGMCU = 0x40015800;
  static constexpr uint32_t OPTION_AREA = 0x1FFF0E80;
  static constexpr uint32_t TRIGGER = 0x80;  // offset of the option programming trigger

  static constexpr uint32_t SR_ERRORS = SR_WRPERR | SR_OPTVERR;
  static constexpr uint32_t CR_PGSTRT = 1u << 19;

  // Estimates of the order the PY32F0 datasheets give (milliseconds, not the microseconds of
  // the ST double words): their maxima for a page program and a page or mass erase.
  static constexpr uint64_t PAGE_PROGRAM_US = 1500;
  static constexpr uint64_t PAGE_ERASE_US = 4500;
  static constexpr uint64_t MASS_ERASE_US = 4500;
  // Option programming erases and programs the option page.
  static constexpr uint64_t OPTION_PROGRAM_US = PAGE_ERASE_US + PAGE_PROGRAM_US;

  enum option : size_t { OPTR, SDKR, BTCR, WRPR };

  uint32_t idcode;

 protected:
  void command(uint32_t value) override;
  bus_status write_cells(uint32_t offset, int size, uint32_t value) override;
  bool read_model_reg(uint32_t offset, uint32_t &word) override;
  bool write_model_reg(uint32_t offset, uint32_t value) override;
  uint32_t option_write(size_t i, uint32_t value) const override;
  bool write_protected(uint32_t offset) const override;

 private:
  // The page buffer: the page it holds words for, and the words (0xFFFFFFFF where none came).
  uint32_t buffer_page_ = 0;
  bool buffer_used_ = false;
  std::array<uint32_t, PAGE_SIZE / 4> buffer_{};
  void clear_buffer();
};

}  // namespace sim
