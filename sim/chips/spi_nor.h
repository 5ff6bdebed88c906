// A serial NOR flash as the RP2040's QSPI pins reach it: chip select, one byte of eight clocks at
// a time in standard SPI (with the levels of the other three I/O lines), and whole XIP read
// transactions. It knows JEDEC ID, SFDP, write enable, the three status registers with busy, the
// write-enable latch, the quad-enable bit, block protection and the status-register protection
// of the W25Q..JV family (non-volatile, with the volatile copy that 50h opens for writing), page
// program, 4 KB sector erase, chip erase, and the continuous read mode a boot stage leaves it in
// (the first clocks of each transaction are then quad address and mode bits, until a mode other
// than 0xAx is clocked in). A byte cut short by chip select (fewer than eight clocks) spoils the
// transaction: the command is not executed.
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
  uint8_t sr1_shipped;  // status register 1 as the part powers up the first time (block protection)
  uint8_t sr2_shipped;  // status register 2 likewise (QE, CMP); a boot stage may have set QE since
  bool block_protect;   // BP2-BP0, TB, SEC and CMP protect the cells as on the W25Q..JV parts
};

class spi_nor {
 public:
  // Parameters: flash (the part: sfdp_2m, sfdp_2m_qe_clear, sfdp_2m_protected, sfdp_16m, sfdp9_1m,
  // jedec_2m, sfdp_32m_4byte, sfdp_32m_3byte; default sfdp_2m), jedec_capacity (replaces the
  // capacity byte of the JEDEC ID), density (replaces word 2 of the SFDP table, the density),
  // addressing (replaces word 1 bits 18-17), qer (replaces the Quad Enable Requirements, word 15
  // bits 22-20), bfpt_words (cuts the SFDP table to that many words), qe (the quad-enable bit,
  // default the part's: set, as a boot stage sets it, except on sfdp_2m_qe_clear), sr1 and sr2
  // (the non-volatile status registers at power-up, replacing the part's; sr2 replaces qe), sr3
  // (likewise, default 0),
  // wp_low (1: the board ties WP# low), continuous (1: left in continuous read mode at power-on
  // and by every boot from flash; default 1), stuck_busy.
  explicit spi_nor(const chip_params &params);

  static const std::vector<std::string> &type_names();

  // Commands (standard SPI).
  static constexpr uint8_t CMD_WRITE_STATUS = 0x01;
  static constexpr uint8_t CMD_WRITE_STATUS3 = 0x11;
  static constexpr uint8_t CMD_READ_STATUS3 = 0x15;
  static constexpr uint8_t CMD_WRITE_STATUS2 = 0x31;
  static constexpr uint8_t CMD_VOLATILE_WRITE_ENABLE = 0x50;
  static constexpr uint8_t CMD_BLOCK_LOCK = 0x36;
  static constexpr uint8_t CMD_BLOCK_UNLOCK = 0x39;
  static constexpr uint8_t CMD_READ_BLOCK_LOCK = 0x3D;
  static constexpr uint8_t CMD_GLOBAL_LOCK = 0x7E;
  static constexpr uint8_t CMD_GLOBAL_UNLOCK = 0x98;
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
  static constexpr uint8_t SR1_BP_SHIFT = 2;  // BP2-BP0 in bits 4-2
  static constexpr uint8_t SR1_TB = 0x20;
  static constexpr uint8_t SR1_SEC = 0x40;
  static constexpr uint8_t SR1_SRP = 0x80;
  static constexpr uint8_t SR2_SRL = 0x01;
  static constexpr uint8_t SR2_QE = 0x02;
  static constexpr uint8_t SR2_LB = 0x38;  // security register lock bits: one-time programmable
  static constexpr uint8_t SR2_CMP = 0x40;
  static constexpr uint8_t SR2_SUS = 0x80;
  static constexpr uint8_t SR3_WPS = 0x04;

  // Typical datasheet timings of such parts: 0.7 ms per page, 45 ms per 4 KB sector, and a chip
  // erase of about 2.5 s per MB; a non-volatile status write 10 ms.
  static constexpr uint64_t PAGE_PROGRAM_US = 700;
  static constexpr uint64_t WRITE_STATUS_US = 10000;
  static constexpr uint64_t SECTOR_ERASE_US = 45000;
  static constexpr uint64_t CHIP_ERASE_US_PER_MB = 2500000;

  void select();
  void deselect();
  // One byte clocked in standard SPI: mosi on IO0 (most significant bit first), the levels of
  // IO1-IO3 as the pads leave them (bit 1 IO1, bit 2 IO2, bit 3 IO3). Returns what the flash
  // drives on IO1, 0xFF where it drives nothing (the pull-up of the receive line).
  uint8_t exchange(uint8_t mosi, uint8_t io_levels);
  // Fewer than eight clocks of a byte while selected: the transaction is spoilt.
  void cut_byte();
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
  // The cells that BP2-BP0, TB, SEC and CMP protect as the status registers stand: [first, end).
  // With CMP set the protected cells are those outside the range (protected_outside).
  struct bp_range {
    uint32_t first, end;
    bool outside;
  };
  bp_range protected_range() const;
  bool is_protected(uint32_t addr) const;
  // The individual block lock of the cell's unit: a 4 KB sector in the lowest and the highest
  // 64 KB block, the 64 KB block elsewhere. Volatile: all set at power-up.
  bool block_locked(uint32_t addr) const { return locks_[addr / 4096]; }

  nor_flash cells;
  // The status registers in force (the volatile copy), WIP and WEL in sr1, and their
  // non-volatile values, which the next power-up loads.
  uint8_t sr1 = 0, sr2 = 0, sr3 = 0;
  uint8_t nv_sr1 = 0, nv_sr2 = 0, nv_sr3 = 0;
  bool wp_low = false;
  bool continuous = false;
  // For tests: commands executed at chip-select rise, by command byte.
  std::vector<uint8_t> executed;

  void save(chip_state &state) const;
  void load(const chip_state &state);

 private:
  uint8_t sfdp_byte(uint32_t addr) const;
  uint8_t status1();
  void power_up();
  void command_end();
  bool status_writable() const;
  void set_block_lock(uint32_t addr, bool locked);
  void write_status(int reg, uint8_t value, bool volatile_only);

  spi_nor_type type_;
  bool boot_continuous_;
  flash_operation op_;
  bool selected_ = false;
  // The transaction since chip select fell: bytes clocked in, and for continuous mode the clocks.
  std::vector<uint8_t> in_;
  uint32_t clocks_ = 0;
  bool continuous_transaction_ = false;
  bool spoilt_ = false;
  std::vector<bool> locks_;  // per 4 KB sector
  bool volatile_enabled_ = false;  // 50h came just before
  uint8_t mode_bits_ = 0;
  uint8_t last_levels_ = 0x0E;  // IO1-IO3 as the last byte saw them
};

}  // namespace sim
