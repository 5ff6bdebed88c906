// A Cortex-M0+ SAM C/D/L/R chip as the debugger sees it: the Device Service Unit (identity,
// protection state, chip erase, the reset extension) and the NVMCTRL flash controller of the
// SAM D21 generation (64-byte pages, 256-byte rows, 16 lock regions, the User Row, the
// security bit).
//
// Parameters: id (the DSU DID with its revision nibble, default 0x10010300, a SAM D21J18A
// rev D), flash_kb (main flash size, default 256), stuck_busy (1: no NVM or DSU operation ever
// finishes, for the tests of the driver's time limits).
//
// What takes effect when: the security bit is stored by SSB and in force (STATUSB.PROT, the
// debugger locked out) from the next reset or power-on; the region locks come from the User
// Row at every reset. A system reset during an NVM operation cuts it short: a DSU chip erase
// leaves the rows it had not reached, the security bit set and DONE as it was (the DSU is not
// reset by a system reset); a page write, row erase, lock change or SSB in progress is lost
// whole (the datasheet does not say; the harsher outcome).
//
// State kept between runs: flash, user_row, security and security.in_force, dsu_statusa (DONE)
// and lock.in_force (the LOCK register); a state of another size is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "chip.h"
#include "chips/atmel_dsu.h"
#include "flash_operation.h"

namespace sim {

class samd_chip : public chip {
 public:
  static constexpr uint32_t PAGE_SIZE = 64;
  static constexpr uint32_t ROW_SIZE = 256;
  static constexpr uint32_t LOCK_REGIONS = 16;
  static constexpr uint32_t USER_ROW_ADDR = 0x00804000;
  static constexpr uint32_t USER_ROW_SIZE = 256;

  static constexpr uint32_t DSU_BASE = 0x41002000;  // the CPU's view; +0x100 is the debugger's
  static constexpr uint32_t DSU_SIZE = 0x2000;
  static constexpr uint32_t NVMCTRL_BASE = 0x41004000;

  // NVMCTRL STATUS bits.
  static constexpr uint16_t STATUS_LOAD = 1u << 1;
  static constexpr uint16_t STATUS_PROGE = 1u << 2;
  static constexpr uint16_t STATUS_LOCKE = 1u << 3;
  static constexpr uint16_t STATUS_NVME = 1u << 4;
  static constexpr uint16_t STATUS_SB = 1u << 8;
  // NVMCTRL INTFLAG bits.
  static constexpr uint8_t INTFLAG_READY = 1u << 0;
  static constexpr uint8_t INTFLAG_ERROR = 1u << 1;
  // DSU STATUSA bits.
  static constexpr uint8_t STATUSA_DONE = 1u << 0;
  static constexpr uint8_t STATUSA_CRSTEXT = 1u << 1;

  // Maximum operation times of the SAM D21 datasheet (NVM characteristics): the model always
  // takes the maximum, so virtual time gives the slowest case.
  static constexpr uint64_t PAGE_WRITE_US = 2500;
  static constexpr uint64_t ROW_ERASE_US = 6000;
  static constexpr uint64_t CHIP_ERASE_US = 260000;
  // LR and UR change the region lock bits through the NVM, and READY drops until they are
  // done; the datasheet gives no figure for them. Estimate: as long as a page write, the
  // slowest write the controller makes.
  static constexpr uint64_t LOCK_CHANGE_US = PAGE_WRITE_US;

  explicit samd_chip(const chip_params &params);
  samd_chip(const samd_chip &) = delete;  // the bus handlers hold this chip's address
  samd_chip &operator=(const samd_chip &) = delete;

  void on_pins(bool nreset_high, bool swclk_high, bool swdio_high) override;
  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;
  void run_ends() override;

  // Non-volatile state.
  nor_flash flash;
  nor_flash user_row{USER_ROW_SIZE};
  // The security bit: 1 once set; in force as STATUSB.PROT.
  deferred_setting<uint8_t> security;

  // Volatile state, for tests to inspect.
  uint32_t did() const { return did_; }
  bool protected_now() const { return security.in_force != 0; }
  bool in_reset_extension() const { return dsu_.active(); }
  bool nvm_busy() { return nvm_op_.busy(); }
  uint16_t status() const { return status_; }
  uint16_t lock_bits() const { return lock_; }
  uint32_t ctrlb() const { return ctrlb_; }

 private:
  uint32_t did_;

  // DSU.
  dsu_reset_extension dsu_{core};
  uint8_t statusa_ = 0;

  // NVMCTRL.
  uint32_t ctrlb_ = 0;
  uint32_t addr_ = 0;
  uint16_t status_ = 0;
  uint8_t intflag_error_ = 0;
  uint16_t lock_ = 0xFFFF;  // 1 = region unlocked
  std::vector<uint8_t> page_buffer_;
  uint32_t page_buffer_page_ = 0;  // byte address of the page the buffer was last written for

  // The NVM operation in progress (a DSU chip erase included): it takes effect when it ends.
  flash_operation nvm_op_;

  void reset_peripherals();
  void set_error(uint16_t status_bit);

  bus_status dsu_read(uint32_t offset, int size, uint32_t &value);
  bus_status dsu_write(uint32_t offset, int size, uint32_t value);
  uint8_t dsu_byte(uint32_t offset) const;
  bus_status nvmctrl_read(uint32_t offset, int size, uint32_t &value);
  bus_status nvmctrl_write(uint32_t offset, int size, uint32_t value);
  uint8_t nvmctrl_byte(uint32_t offset) const;
  void execute(uint16_t ctrla);

  bool in_user_row(uint32_t addr) const { return addr - USER_ROW_ADDR < USER_ROW_SIZE; }
  bool region_locked(uint32_t addr) const;
  bus_status page_buffer_write(uint32_t addr, int size, uint32_t value);
  void write_page(uint32_t page_addr);
};

}  // namespace sim
