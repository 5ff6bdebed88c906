// The SAM3X/A, SAM3U, SAM4/SAM G and SAM E7x/S7x/V7x chips as the debugger sees them: CHIPID
// (CIDR, EXID), one EEFC per flash bank (sim/chips/eefc.h), the GPNVM bits with the security
// bit, the ERASE pin, and a Cortex-M3, M4 or M7 core. One class serves the four bench models
// sam3x, sam3u, sam4 and same70, which differ in their addresses, page size and controller.
//
// Parameters: id (CIDR), exid (EXID), banks (1 or 2), bank_kb (size of each bank), gpnvm (number
// of GPNVM bits), erase_pin (1: the ERASE pin is held high: the flash, lock bits and GPNVM bits
// are erased and GETD answers no descriptor), flash_error (every erase and write fails),
// descriptor_kb, descriptor_page, descriptor_planes (what GETD reports, for a chip that does not
// match its row), descriptor_regions (the lock-region count of the last bank's GETD),
// secured (1: the security bit is set and in force, as after a lock and a reset), stuck_busy
// (no operation ever ends). The defaults are a SAM3X8E, a SAM3U4E, a SAM4S16C
// (Rev A) and a SAM E70Q21 (Rev A).
#pragma once

#include <cstdint>
#include <memory>

#include "chip.h"
#include "chips/eefc.h"

namespace sim {

// A family's fixed layout and its defaults.
struct sam_eefc_layout {
  const char *model;
  uint32_t chipid;            // address of CIDR; EXID follows
  uint32_t eefc_base[2];      // EEFC of bank 0 and bank 1
  uint32_t flash_addr;        // bank 0's first byte
  uint32_t bank1_addr;        // bank 1's first byte; 0: right after bank 0
  uint32_t page_size;
  uint32_t lock_region_size;
  bool has_epa;
  bool has_flerr;
  uint32_t small_sectors;     // bytes of small sectors at each bank's start
  bool small_sectors_refuse_32;
  uint32_t fmr_reset, fmr_writable;
  uint32_t page_write_fws;    // the FMR.FWS page writes need (sim/chips/eefc.h)
  uint32_t max_banks;
  uint32_t cpuid;
  uint32_t dpidr;
  uint32_t id, exid, banks, bank_kb;          // the default parameters
  uint32_t gpnvm_one_bank, gpnvm_two_banks;  // the default GPNVM count
};

class sam_eefc_chip : public chip {
 public:
  sam_eefc_chip(const sam_eefc_layout &layout, const chip_params &params);
  sam_eefc_chip(const sam_eefc_chip &) = delete;
  sam_eefc_chip &operator=(const sam_eefc_chip &) = delete;

  void save(chip_state &state) const override;
  void load(const chip_state &state) override;

  eefc &bank(uint32_t b) { return *banks_[b]; }
  uint32_t bank_count() const { return bank_count_; }
  // GPNVM bits: stored now, in force from the next reset.
  eefc_gpnvm gpnvm;
  bool secured() const { return (gpnvm.bits.in_force & 1u) != 0; }

 private:
  void system_reset();
  void apply_erase_pin();

  const sam_eefc_layout &layout_;
  uint32_t cidr_;
  uint32_t exid_;
  uint32_t bank_count_;
  bool erase_pin_;
  std::unique_ptr<eefc> banks_[2];
};

}  // namespace sim
