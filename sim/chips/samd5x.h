// A Cortex-M4F SAM D5x/E5x chip as the debugger sees it: the Device Service Unit (identity,
// protection state, chip erase, the reset extension) and the NVMCTRL of this generation (the
// command register CTRLB with its key, STATUS.READY, the error flags of INTFLAG, a byte-wide
// ADDR, the 512-byte page buffer committed by a write command, 8 KB block erase, quad-word
// writes, 32 lock regions, the boot region protected by BOOTPROT), the 512-byte User Page and
// the security bit.
//
// Parameters: id (the DSU DID with its revision nibble, default 0x60060305, a SAM D51J19A rev
// D), flash_kb (main flash size, default 512: 256, 512 or 1024 for the known devices),
// stuck_busy (1: no NVM or DSU operation ever finishes, for the tests of the driver's time
// limits), failing_block (a byte address: the NVM reports an error, INTFLAG.NVME, for every
// erase and write of the 8 KB block that holds it, or of the User Page when it lies there, and
// leaves the cells as they were: a worn or faulty block), chip_erase_lock (1: the chip erase
// is locked, as the firmware's CELCK command leaves it).
//
// Errors: a command written while READY is low is ignored and sets PROGE; a wrong key, an
// unknown command or one not allowed at ADDR sets PROGE; an address outside the flash and the
// User Page sets ADDRE; an erase or write of a region locked or protected by BOOTPROT sets
// LOCKE and changes nothing. The datasheet gives NVME as an error the NVM reports for an erase
// or write, without naming a cause; failing_block stands for one, and such an operation takes
// its full time, then sets NVME.
//
// The DSU chip erase clears the main flash, both banks and the BOOTPROT boot region included,
// and the security bit; the User Page and the other auxiliary pages are not erased, so BOOTPROT,
// the region locks and the rest of the User Page stay. NVMCTRL's CELCK command locks the chip
// erase (DSU STATUSB.CELCK) until CEULCK: while locked the DSU discards a chip erase, erasing
// nothing and never setting DONE. The datasheet does not say that a reset clears the lock; the
// model keeps it over a system reset and clears it at power-on only (the harsher reading).
#pragma once

#include <cstdint>
#include <vector>

#include "chip.h"
#include "chips/atmel_dsu.h"
#include "flash_operation.h"

namespace sim {

class samd5x_chip : public chip {
 public:
  static constexpr uint32_t PAGE_SIZE = 512;
  static constexpr uint32_t BLOCK_SIZE = 8192;
  static constexpr uint32_t QUAD_WORD_SIZE = 16;
  static constexpr uint32_t LOCK_REGIONS = 32;
  static constexpr uint32_t USER_PAGE_ADDR = 0x00804000;
  static constexpr uint32_t USER_PAGE_SIZE = 512;
  static constexpr uint32_t NVMCTRL_BASE = 0x41004000;

  // NVMCTRL INTFLAG bits (written 1 to clear).
  static constexpr uint16_t INTFLAG_DONE = 1u << 0;
  static constexpr uint16_t INTFLAG_ADDRE = 1u << 1;
  static constexpr uint16_t INTFLAG_PROGE = 1u << 2;
  static constexpr uint16_t INTFLAG_LOCKE = 1u << 3;
  static constexpr uint16_t INTFLAG_NVME = 1u << 6;
  // NVMCTRL STATUS bits.
  static constexpr uint16_t STATUS_READY = 1u << 0;
  static constexpr uint16_t STATUS_LOAD = 1u << 2;

  // Operation times. No SAM D5x figures at hand: a page write takes the SAM D21's 2.5 ms, a
  // quad-word write a tenth of it, a block erase 10 ms (the order of the SAM D21's 6 ms row
  // erase), a chip erase 1 ms per KB (the SAM D21's 260 ms for 256 KB). The security bit is
  // written like a page.
  static constexpr uint64_t PAGE_WRITE_US = 2500;
  static constexpr uint64_t QUAD_WORD_WRITE_US = 250;
  static constexpr uint64_t BLOCK_ERASE_US = 10000;
  static constexpr uint64_t CHIP_ERASE_US_PER_KB = 1000;

  explicit samd5x_chip(const chip_params &params);
  samd5x_chip(const samd5x_chip &) = delete;  // the bus handlers hold this chip's address
  samd5x_chip &operator=(const samd5x_chip &) = delete;

  void on_pins(bool nreset_high, bool swclk_high, bool swdio_high) override;
  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;
  void run_ends() override;

  // Non-volatile state. The security bit is stored by SSB and in force from the next reset;
  // the User Page's BOOTPROT and lock bits are loaded at each reset.
  nor_flash flash;
  nor_flash user_page{USER_PAGE_SIZE};
  deferred_setting<uint8_t> security;

  // Volatile state, for tests to inspect.
  uint32_t did() const { return did_; }
  bool in_reset_extension() const { return dsu_.active(); }
  bool nvm_busy() { return nvm_op_.busy(); }
  uint16_t intflag() const { return intflag_; }
  uint16_t ctrla() const { return ctrla_; }
  uint32_t runlock() const { return runlock_; }
  // DSU chip erases that ran to their end.
  int chip_erases() const { return chip_erases_; }
  // The chip-erase lock set by CELCK (DSU STATUSB.CELCK).
  bool chip_erase_locked = false;
  // Bytes at the start of the flash that BOOTPROT protects, as loaded at the last reset.
  uint32_t boot_protected_size() const;

 private:
  uint32_t did_;
  uint32_t failing_block_;  // byte address of the block whose erases and writes fail, or none
  dsu_reset_extension dsu_{core};
  uint8_t statusa_ = 0;

  // NVMCTRL.
  uint16_t ctrla_ = 0;
  uint32_t addr_ = 0;
  uint16_t intflag_ = 0;
  uint32_t runlock_ = 0xFFFFFFFF;  // 1 = region unlocked
  uint8_t bootprot_ = 0xF;         // as loaded at the last reset; 15 = nothing protected
  std::vector<uint8_t> page_buffer_;
  bool loaded_ = false;  // STATUS.LOAD: the page buffer holds data
  flash_operation nvm_op_;  // the NVM operation in progress (a DSU chip erase included)
  bool chip_erasing_ = false;
  int chip_erases_ = 0;

  void reset_peripherals();
  void load_user_page_settings();

  bus_status dsu_read(uint32_t offset, int size, uint32_t &value);
  bus_status dsu_write(uint32_t offset, int size, uint32_t value);
  bus_status nvmctrl_read(uint32_t offset, int size, uint32_t &value);
  bus_status nvmctrl_write(uint32_t offset, int size, uint32_t value);
  uint8_t nvmctrl_byte(uint32_t offset) const;
  void execute(uint16_t ctrlb);

  bool in_flash(uint32_t addr) const { return addr < flash.size(); }
  bool in_user_page(uint32_t addr) const { return addr - USER_PAGE_ADDR < USER_PAGE_SIZE; }
  // Whether a write or erase at addr of the main flash is refused: BOOTPROT or a locked region.
  bool write_protected(uint32_t addr) const;
  bus_status page_buffer_write(uint32_t addr, int size, uint32_t value);
  void write_from_buffer(uint32_t addr, uint32_t length, uint64_t duration_us);
  bool fails(uint32_t addr) const;
  // An erase or write at addr of duration_us: effect, or, where the NVM fails, NVME at its end.
  void start_nvm_write(uint32_t addr, uint64_t duration_us, std::function<void()> effect);
};

}  // namespace sim
