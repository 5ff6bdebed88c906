// What the virtual ST-style chips (STM32G0, STM32G4, STM32WB55, PY32F0) share: a flash
// interface with KEYR/OPTKEYR key sequences, FLASH_CR with LOCK and OPTLOCK, FLASH_SR with
// write-1-to-clear error flags and busy bits, the timed operation in front of NOR flash cells,
// double-word programming, and the option registers with their stored and in-force values.
//
// Option words: the option registers read back what was written at once; OPTSTRT (or the
// model's trigger) stores them in the option area; the stored words come into force only at an
// option reload (FLASH_CR OBL_LAUNCH, which resets the chip) or a power-on, not at a reset by
// the reset line or SYSRESETREQ, which only reloads the registers from the words in force.
// Read-out protection, write protection, bank mode and the secure area follow the words in
// force. A change of RDP from level 1 to level 0 erases the whole flash while it is programmed.
//
// OBL_LAUNCH resets the whole chip once the write that set it has had its data phase: the write
// is acknowledged, and the debug port comes back in its reset state, so the probe's next packet
// (the check after the write included) goes unanswered until a line reset and bring-up.
//
// FLASH_SR OPTVERR: set when the option load found an error, and set again at every system
// reset after such a load, until an option load succeeds; writing 1 clears it until then.
//
// FLASH_ACR EMPTY (the models that have it): latched at every option load and power-on from the
// first word of the main flash (erased: set); software may change it, a system reset keeps it.
// With EMPTY set the core starts the system memory instead of the main flash when it leaves
// reset (its reset vector comes from there, halted or not); the model records which it started.
//
// Parameters every model takes: stuck_busy (1: no operation ever finishes), firmware_sleeps
// (1: the firmware stops the chip with the debug clocks off, so the bus answers only while the
// core is in reset or halted), optverr (1: the option load found an error, OPTVERR set at start
// and after every reset), option_program_fails (1: option programming ends with OPTVERR set and
// stores nothing, as when the option page fails its check).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chip.h"
#include "flash_operation.h"
#include "plain_registers.h"

namespace sim {

constexpr size_t ST_MAX_OPTIONS = 12;
using st_option_words = std::array<uint32_t, ST_MAX_OPTIONS>;

// One option register: its offset from the flash interface's base and its factory value.
// Option word 0 is always the one whose low byte is the RDP level.
struct st_option_reg {
  uint32_t offset;
  uint32_t initial;
};

// Value of a read of size bytes at byte offset within a word register.
uint32_t st_lane(uint32_t word, uint32_t offset, int size);

// Whether a WRPxyR word's area (start page in bits 0 up, end page in bits 16 up, both within
// page_mask; no area when start > end) covers page.
bool st_wrp_area_covers(uint32_t wrp, uint32_t page, uint32_t page_mask);

class st_flash_chip : public chip {
 public:
  // FLASH_SR bits (PY32 uses EOP, WRPERR, OPTVERR and BSY of them).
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
  static constexpr int CR_PNB_SHIFT = 3;  // PNB, the page number of PER, from bit 3
  static constexpr uint32_t CR_STRT = 1u << 16;
  static constexpr uint32_t CR_OPTSTRT = 1u << 17;
  static constexpr uint32_t CR_EOPIE = 1u << 24;
  static constexpr uint32_t CR_ERRIE = 1u << 25;
  static constexpr uint32_t CR_OBL_LAUNCH = 1u << 27;
  static constexpr uint32_t CR_OPTLOCK = 1u << 30;
  static constexpr uint32_t CR_LOCK = 1u << 31;

  static constexpr uint32_t FLASH_BASE = 0x08000000;
  static constexpr uint32_t RDP_LEVEL_0 = 0xAA;

  struct config {
    uint32_t regs_base;                    // the flash interface's registers
    uint32_t flash_size;                   // bytes of main flash
    uint32_t ram_size;                     // bytes of SRAM at 0x20000000
    std::span<const st_option_reg> options;
    uint32_t error_mask;                   // the FLASH_SR error flags the chip has
    uint32_t busy_bits;                    // FLASH_SR bits set while an operation runs
    uint32_t half_pending_bits;            // set while a double word waits for its second word
    uint32_t acr_empty_bit;                // FLASH_ACR EMPTY, 0 on a chip without the latch
  };

  // What the core started when it last left reset.
  enum class boot_memory { none, main_flash, system_memory };

  st_flash_chip(const chip_params &params, const config &cfg);
  st_flash_chip(const st_flash_chip &) = delete;  // the bus handlers hold this chip's address
  st_flash_chip &operator=(const st_flash_chip &) = delete;

  nor_flash flash;
  std::vector<uint8_t> ram;
  // The option words stored in the option area, and those in force.
  deferred_setting<st_option_words> options;
  // Every value written to FLASH_CR while it was unlocked, in order.
  std::vector<uint32_t> cr_log;

  uint32_t flash_cr() const { return cr_; }
  uint32_t flash_sr();  // as a read sees it, busy bits included
  bool busy() { return op_.busy(); }
  // The option register i as a read of it sees it now.
  uint32_t option_reg(size_t i) const { return regs_[i]; }
  // Read-out protection in force: level 1 or 2 (any RDP byte but 0xAA).
  bool read_protected() const { return (options.in_force[0] & 0xFF) != RDP_LEVEL_0; }
  // FLASH_ACR EMPTY as latched (or as software left it), and what the core last started.
  bool flash_empty() const { return empty_; }
  boot_memory started_from() const { return started_from_; }

  // Sets an option word as the factory (or a bench parameter) left it: stored, in force and in
  // its register.
  void set_factory_option(size_t i, uint32_t value);

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;
  void dp_accessed() override;

 protected:
  // A write of FLASH_CR with LOCK clear, after the lock bits and OBL_LAUNCH are handled: starts
  // what the value asks for (STRT, OPTSTRT).
  virtual void command(uint32_t value) = 0;
  // A word write into the main flash at cell offset (the bus is not stalled and not gated).
  virtual bus_status write_cells(uint32_t offset, int size, uint32_t value) = 0;
  // Registers of the model beyond the shared ones; false when the offset is not one of them.
  virtual bool read_model_reg(uint32_t, uint32_t &) { return false; }
  virtual bool write_model_reg(uint32_t, uint32_t) { return false; }
  // What an option register keeps of a write (reserved bits keep their values).
  virtual uint32_t option_write(size_t, uint32_t value) const { return value; }
  // Whether the debugger may reach this address at all (besides reset, sleep and RDP).
  virtual bool debugger_may_access(uint32_t) const { return true; }
  // Whether the cells at offset are write-protected by the options in force.
  virtual bool write_protected(uint32_t) const { return false; }

  void raise(uint32_t errors);
  // Starts an operation; when it ends its effect runs, STRT and OPTSTRT clear and, with EOPIE,
  // EOP is set.
  void start(uint64_t duration_us, std::function<void()> effect);
  // The checks of a FLASH_CR write with STRT before an erase: PER or one of the mass-erase bits
  // mer_bits but not both, no PG, and may_start() (else PGSERR); no read-out protection (else
  // WRPERR). Whether the erase may go on.
  bool erase_may_start(uint32_t value, uint32_t mer_bits);
  // Erases the cells [first, first + length) in duration_us, STRT set while it runs, unless a
  // page of them (in steps of page_size) is write-protected: then WRPERR.
  void erase_cells(uint32_t first, uint32_t length, uint32_t page_size, uint64_t duration_us);

  // The geometry and timings of a single-bank controller (STM32G0, STM32WB55).
  struct single_bank {
    uint32_t page_size;
    uint32_t pnb_mask;  // FLASH_CR PNB's bits, after CR_PNB_SHIFT
    uint64_t page_erase_us;
    uint64_t mass_erase_us;
    uint64_t option_program_us;
  };
  // Its FLASH_CR commands: OPTSTRT programs the options; STRT with PER erases page PNB (PGSERR
  // past the end of the flash), with MER1 the whole flash, each refused as erase_may_start()
  // and erase_cells() say.
  void single_bank_command(uint32_t value, const single_bank &bank);
  // Whether a new operation may start now: none in progress, no error flag left set.
  bool may_start() const { return !op_.pending() && !(sr_ & cfg_.error_mask); }
  // Stores the option registers in the option area in duration_us; when the change takes RDP
  // from level 1 to level 0 the flash is mass-erased first, mass_erase_us more.
  void program_options(uint64_t duration_us, uint64_t mass_erase_us);
  // Double-word programming of the cells at offset (PG set, no erase bits among erase_bits):
  // two word writes make one double word; the second starts it.
  bus_status double_word_write(uint32_t offset, int size, uint32_t value, uint32_t erase_bits, uint64_t program_us);
  // Maps flash cells [cell_offset, cell_offset + length) at bus address base; reads stall while
  // busy, writes go to write_cells.
  void map_flash(uint32_t base, uint32_t cell_offset, uint32_t length, const char *name);
  // A read-only word at addr (the flash size word, an identification register).
  void map_word(uint32_t addr, const uint32_t &value, const char *name);
  // DBG(MCU)_IDCODE at addr and the debug configuration and freeze registers after it, words
  // in all (IDCODE included).
  void map_dbgmcu(uint32_t addr, const uint32_t &idcode, uint32_t words);
  // The clock controller's first registers from base (RCC_CR ...), back at their reset values
  // at each system reset.
  void map_clock_control(uint32_t base, std::vector<uint32_t> reset_values);
  bool in_main_flash(uint32_t addr) const;

  const config cfg_;
  uint32_t cr_ = CR_LOCK | CR_OPTLOCK;
  uint32_t sr_ = 0;
  st_option_words regs_{};
  flash_operation op_;
  bool firmware_sleeps_;

 private:
  enum class key_state { first, second, locked_out };

  bus_status read_reg(uint32_t offset, int size, uint32_t &value);
  bus_status write_reg(uint32_t offset, int size, uint32_t value);
  bus_status write_keyr(uint32_t value);
  void write_optkeyr(uint32_t value);
  void write_cr(uint32_t value);
  void reset_controller();
  void reload_options();
  void latch_empty();
  void core_left_reset();
  int option_index(uint32_t offset) const;
  uint32_t reset_sr() const;

  uint32_t acr_ = 0x00040600;
  std::vector<uint32_t> dbgmcu_;
  std::unique_ptr<plain_registers> clock_control_;
  key_state keyr_ = key_state::first;
  key_state optkeyr_ = key_state::first;

  bool option_load_error_;
  bool option_program_fails_;
  bool empty_ = false;
  boot_memory started_from_ = boot_memory::none;
  bool dp_reset_pending_ = false;  // an OBL_LAUNCH whose write's packet is still on the wire

  bool half_pending_ = false;
  uint32_t half_offset_ = 0;
  uint32_t half_value_ = 0;
};

}  // namespace sim
