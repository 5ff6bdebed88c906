// A Cortex-M0+ SAM C/D/L/R chip as the debugger sees it: the Device Service Unit (identity,
// protection state, chip erase, the reset extension) and the NVMCTRL flash controller of the
// SAM D21 generation (64-byte pages, 256-byte rows, 16 lock regions, the User Row, the
// security bit).
//
// Parameters: id (the DSU DID with its revision nibble, default 0x10010300, a SAM D21J18A
// rev D), flash_kb (main flash size, default 256), stuck_busy (1: no NVM or DSU operation ever
// finishes, for the tests of the driver's time limits), failing_row (a byte address: the NVM
// reports an error, STATUS.NVME, for every erase and page write of the row that holds it, main
// flash or User Row, and leaves its cells as they were: a worn or faulty row), failing_page (a
// byte address: the same for the writes of the 64-byte page that holds it, while its row still
// erases), chip_erase_lock (1: the permanent chip-erase lock of a PIC32CM JH is set; refused
// for the other parts).
//
// What the controller refuses, as the datasheets of this generation say: a command written
// while READY is low is ignored and sets STATUS.PROGE (the register write itself is not
// stalled: only the page buffer's AHB writes and the reads of the cells wait); ER and page
// writes on a row of a locked region, and ER, page writes, LR and UR on a row of the boot
// section that BOOTPROT (User Row bits 2:0, loaded at reset) protects, set STATUS.LOCKE and
// change nothing; a wrong key, an unknown command or an address outside the command's space
// sets PROGE. An error bit also sets INTFLAG.ERROR. The datasheet names no cause of NVME but an
// error the NVM reports for an erase or write, which failing_row and failing_page stand for;
// such an erase or write takes its full time and then sets NVME.
//
// The DSU chip erase clears the main flash, the boot section included, and the security bit;
// the User Row stays. The PIC32CM JH's DSU reports its chip-erase lock in STATUSB.CELCK (taken
// at bit 5, where the SAM D5x's DSU has it; the JH's own register map was not at hand) and
// discards a chip erase while it is set: nothing is erased and DONE is never set. Which write
// sets the lock is not modelled (the driver writes none); it is kept in the state.
//
// What takes effect when: the security bit is stored by SSB and in force (STATUSB.PROT, the
// debugger locked out) from the next reset or power-on; the region locks come from the User
// Row at every reset. A system reset during an NVM operation cuts it short: a DSU chip erase
// leaves the rows it had not reached, the security bit set and DONE as it was (the DSU is not
// reset by a system reset); a page write, row erase, lock change or SSB in progress is lost
// whole (the datasheet does not say; the harsher outcome).
//
// State kept between runs: flash, user_row, security and security.in_force, dsu_statusa (DONE),
// lock.in_force (the LOCK register) and chip_erase_lock; a state of another size is refused.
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

  static constexpr uint32_t DSU_BASE = dsu_reset_extension::DSU_BASE;
  static constexpr uint32_t DSU_SIZE = dsu_reset_extension::DSU_SIZE;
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
  static constexpr uint8_t STATUSA_DONE = dsu_reset_extension::STATUSA_DONE;
  static constexpr uint8_t STATUSA_CRSTEXT = dsu_reset_extension::STATUSA_CRSTEXT;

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
  bool has_chip_erase_lock() const { return has_chip_erase_lock_; }
  // The PIC32CM JH's chip-erase lock (permanent).
  bool chip_erase_locked = false;
  // Bytes at the start of the flash that BOOTPROT protects, as loaded at the last reset.
  uint32_t boot_protected_size() const { return boot_protected_size_; }

 private:
  uint32_t did_;
  bool has_chip_erase_lock_;
  uint32_t failing_row_;  // byte address of the row whose erase and writes fail, or none
  uint32_t failing_page_;  // byte address of the page whose writes fail, or none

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
  uint32_t boot_protected_size_ = 0;

  // The NVM operation in progress (a DSU chip erase included): it takes effect when it ends.
  flash_operation nvm_op_;

  void reset_peripherals();
  void set_error(uint16_t status_bit);

  bus_status dsu_read(uint32_t offset, int size, uint32_t &value);
  bus_status dsu_write(uint32_t offset, int size, uint32_t value);
  bus_status nvmctrl_read(uint32_t offset, int size, uint32_t &value);
  bus_status nvmctrl_write(uint32_t offset, int size, uint32_t value);
  uint8_t nvmctrl_byte(uint32_t offset) const;
  void execute(uint16_t ctrla);

  bool in_user_row(uint32_t addr) const { return addr - USER_ROW_ADDR < USER_ROW_SIZE; }
  bool region_locked(uint32_t addr) const;
  // Whether erases and writes of the main-flash row at addr are refused (LOCKE).
  bool write_protected(uint32_t addr) const { return addr < boot_protected_size_ || region_locked(addr); }
  // Whether the NVM fails an erase (page false) or a page write (page true) at addr.
  bool nvm_fails(uint32_t addr, bool page) const {
    return (addr & ~(ROW_SIZE - 1)) == failing_row_ || (page && (addr & ~(PAGE_SIZE - 1)) == failing_page_);
  }
  // An erase or page write of duration_us: effect, or, where the NVM fails, NVME at its end.
  void start_nvm_write(uint32_t addr, bool page, uint64_t duration_us, std::function<void()> effect);
  bus_status page_buffer_write(uint32_t addr, int size, uint32_t value);
  void write_page(uint32_t page_addr);
};

}  // namespace sim
