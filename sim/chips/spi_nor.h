// A serial NOR flash as the RP2040's QSPI pins reach it: chip select, one byte of eight clocks at
// a time in standard SPI (with the levels of the other three I/O lines), and whole XIP read
// transactions. It knows JEDEC ID, SFDP, write enable, the status registers with busy and the
// quad-enable bit, page program, 4 KB sector erase, chip erase, and the continuous read mode a
// boot stage leaves it in (the first clocks of each transaction are then quad address and mode
// bits, until a mode other than 0xAx is clocked in).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "chip.h"
#include "flash_operation.h"

namespace sim {

// A flash part: its JEDEC ID, size, and SFDP basic flash parameter table (empty: no SFDP).
struct spi_nor_type {
  const char *name;
  uint8_t jedec[3];
  uint32_t size;
  std::vector<uint32_t> bfpt;  // the JEDEC basic flash parameter table, word 1 first
  uint8_t sector_erase_cmd;
};

class spi_nor {
 public:
  // Parameters: flash (the part: sfdp_2m, sfdp_16m, sfdp9_1m, jedec_2m, sfdp_32m_4byte,
  // sfdp_32m_3byte; default sfdp_2m), jedec_capacity (replaces the capacity byte of the JEDEC
  // ID), density (replaces word 2 of the SFDP table, the density), qe (the quad-enable bit, default 1 as a boot stage sets it), continuous (1: left in
  // continuous read mode at power-on and by every boot from flash; default 1), stuck_busy.
  explicit spi_nor(const chip_params &params);

  static const std::vector<std::string> &type_names();

  // Commands (standard SPI).
  static constexpr uint8_t CMD_WRITE_STATUS = 0x01;
  static constexpr uint8_t CMD_PAGE_PROGRAM = 0x02;
  static constexpr uint8_t CMD_READ = 0x03;
  static constexpr uint8_t CMD_WRITE_DISABLE = 0x04;
  static constexpr uint8_t CMD_READ_STATUS = 0x05;
  static constexpr uint8_t CMD_WRITE_ENABLE = 0x06;
  static constexpr uint8_t CMD_FAST_READ = 0x0B;
  static constexpr uint8_t CMD_READ_STATUS2 = 0x35;
  static constexpr uint8_t CMD_READ_SFDP = 0x5A;
  static constexpr uint8_t CMD_CHIP_ERASE = 0x60;
  static constexpr uint8_t CMD_QUAD_OUTPUT_READ = 0x6B;
  static constexpr uint8_t CMD_READ_JEDEC_ID = 0x9F;
  static constexpr uint8_t CMD_CHIP_ERASE_2 = 0xC7;

  static constexpr uint8_t SR1_WIP = 0x01;
  static constexpr uint8_t SR1_WEL = 0x02;
  static constexpr uint8_t SR2_QE = 0x02;

  // Typical datasheet timings of such parts: 0.7 ms per page, 45 ms per 4 KB sector, and a chip
  // erase of about 2.5 s per MB.
  static constexpr uint64_t PAGE_PROGRAM_US = 700;
  static constexpr uint64_t SECTOR_ERASE_US = 45000;
  static constexpr uint64_t CHIP_ERASE_US_PER_MB = 2500000;

  void select();
  void deselect();
  // One byte clocked in standard SPI: mosi on IO0 (most significant bit first), the levels of
  // IO1-IO3 as the pads leave them (bit 1 IO1, bit 2 IO2, bit 3 IO3). Returns what the flash
  // drives on IO1, 0xFF where it drives nothing (the pull-up of the receive line).
  uint8_t exchange(uint8_t mosi, uint8_t io_levels);
  // One read transaction as the XIP controller makes it: command and 24-bit address on one line,
  // dummy cycles, then data on data_lines (1 or 4) lines. Lines the flash does not drive read as
  // ones; a command whose dummy cycles or data lines do not match what the part expects returns
  // bytes that are not the cells'.
  void xip_read(uint8_t cmd, uint32_t addr, uint32_t dummy_cycles, int data_lines, uint8_t *out, uint32_t n);
  // Called at a boot from flash (the chip's core left running out of reset).
  void boot();
  bool boots_continuous() const { return boot_continuous_; }

  bool busy() { return op_.busy(); }
  const spi_nor_type &type() const { return type_; }

  nor_flash cells;
  uint8_t sr1 = 0;
  uint8_t sr2 = 0;
  bool continuous = false;
  // For tests: commands executed at chip-select rise, by command byte.
  std::vector<uint8_t> executed;

  void save(chip_state &state) const;
  void load(const chip_state &state);

 private:
  uint8_t sfdp_byte(uint32_t addr) const;
  uint8_t status1();
  void command_end();

  spi_nor_type type_;
  bool boot_continuous_;
  flash_operation op_;
  bool selected_ = false;
  // The transaction since chip select fell: bytes clocked in, and for continuous mode the clocks.
  std::vector<uint8_t> in_;
  uint32_t clocks_ = 0;
  bool continuous_transaction_ = false;
  uint8_t mode_bits_ = 0;
};

}  // namespace sim
