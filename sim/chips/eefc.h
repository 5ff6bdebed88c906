// The Enhanced Embedded Flash Controller (EEFC) of the SAM3, SAM4, SAM G and SAM E7x chips, one
// per flash bank: its command register FCR (key 0x5A), status register FSR (FRDY and the error
// bits, cleared by the read that reports them), result register FRR, the page latch filled by
// writes into the bank's address range, and the bank's cells and lock bits. Bank 0's EEFC also
// answers the GPNVM commands; the other answers them with FCMDE. STUI makes the bank's range
// read the chip's unique identifier, FRDY low, until SPUI. FMR holds the flash wait states
// (FWS); on the SAM3 and SAM4 a page written with too few is written wrong (erratum).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bus.h"
#include "chip.h"
#include "flash_operation.h"

namespace sim {

// The GPNVM bits of a chip: count bits, stored at once and in force from the next reset (bit 0,
// the security bit, closes the debugger's access to the bus while in force).
struct eefc_gpnvm {
  uint32_t count = 0;
  deferred_setting<uint32_t> bits;
};

// What differs between the banks and families the controller serves.
struct eefc_config {
  uint32_t flash_addr = 0;      // bus address of the bank's first byte
  uint32_t size = 0;            // bank size in bytes
  uint32_t page_size = 0;       // 256 (SAM3) or 512
  uint32_t lock_region_size = 0;
  bool has_epa = false;         // EPA exists (SAM4, SAM G, SAM E7x)
  bool has_flerr = false;       // FSR.FLERR exists (SAM4, SAM G, SAM E7x)
  // The first small_sectors bytes of the bank are its two small sectors of 8 KB (SAM4, SAM G,
  // SAM E7x: the first 16 KB), where EPA takes 4 and 8 pages; elsewhere it takes 16 or 32. With
  // small_sectors_refuse_32 (SAM4, SAM G) the small sectors refuse 32 pages.
  uint32_t small_sectors = 0;
  bool small_sectors_refuse_32 = false;
  // FMR: its value after a reset and the bits a write changes.
  uint32_t fmr_reset = 0;
  uint32_t fmr_writable = 0;
  // A page write (WP, WPL, EWP, EWPL) started with FMR.FWS below this stores a wrong page (the
  // SAM3 and SAM4 errata); the model stores the page's first word inverted. 0: any FWS will do.
  uint32_t page_write_fws = 0;
  // The descriptor GETD answers: normally size, page_size and one plane; the chip parameters
  // descriptor_kb, descriptor_page, descriptor_planes and descriptor_regions make a chip that
  // reports otherwise.
  uint32_t descriptor_size = 0;
  uint32_t descriptor_page_size = 0;
  uint32_t descriptor_planes = 1;
  uint32_t descriptor_regions = 0;  // 0: the bank's own count
};

class eefc {
 public:
  // FSR bits.
  static constexpr uint32_t FSR_FRDY = 1u << 0;
  static constexpr uint32_t FSR_FCMDE = 1u << 1;
  static constexpr uint32_t FSR_FLOCKE = 1u << 2;
  static constexpr uint32_t FSR_FLERR = 1u << 3;
  // FMR: FWS, the flash wait states, in bits 11:8.
  static constexpr uint32_t FMR_FWS_SHIFT = 8;
  static constexpr uint32_t FMR_FWS_MASK = 0xFu << FMR_FWS_SHIFT;

  // FL_ID of GETD: any value but 0 (0 is what a chip with its ERASE pin held reports).
  static constexpr uint32_t FL_ID = 0x00150201;
  // The 128-bit unique identifier STUI shows (four words, the first at the bank's start): the
  // bench's chips all carry this one.
  static constexpr uint32_t UNIQUE_ID[4] = {0x4E4F5256, 0x33323130, 0x37363534, 0x42413938};

  // Operation times. The datasheets give a page write of a few ms, a 16-page erase of tens of ms
  // and a full erase of a bank of some seconds; the model takes these estimates of the slow end.
  static constexpr uint64_t PAGE_WRITE_US = 3000;
  static constexpr uint64_t ERASE_US_PER_KB = 6000;     // EPA and the erase of EWP
  static constexpr uint64_t ERASE_ALL_US_PER_KB = 2000; // EA: 2 s for a 1 MB bank
  static constexpr uint64_t LOCK_BIT_US = 3000;         // SLB, CLB
  static constexpr uint64_t GPNVM_US = 3000;            // SGPB, CGPB

  // gpnvm: the chip's GPNVM bits for bank 0's EEFC, null for the others. params: stuck_busy
  // (no operation ever ends) and flash_error (every erase and write fails with FLERR, or with
  // nothing when the controller has no FLERR).
  eefc(const eefc_config &config, const chip_params &params, eefc_gpnvm *gpnvm);
  eefc(const eefc &) = delete;  // the bus handlers hold its address
  eefc &operator=(const eefc &) = delete;

  // Maps the registers at base and the bank's cells at its flash address.
  void map(memory_bus &bus, uint32_t base);

  // A system reset: an operation in progress runs to its end; latch, FSR errors and FRR cleared,
  // the unique-identifier mode left, FMR at its reset value.
  void reset();
  // The ERASE pin: cells erased, every region unlocked.
  void erase_pin();
  // While the ERASE pin is held, GETD answers no descriptor (FL_ID 0).
  bool erase_pin_held = false;

  bool busy() { return op_.busy(); }
  bool region_locked(uint32_t page) const { return locks[page / pages_per_region()] != 0; }
  uint32_t pages() const { return config_.size / config_.page_size; }
  uint32_t pages_per_region() const { return config_.lock_region_size / config_.page_size; }
  const eefc_config &config() const { return config_; }
  uint32_t fmr() const { return fmr_; }

  // Non-volatile state: the cells and one lock byte per region (1: locked).
  nor_flash flash;
  std::vector<uint8_t> locks;

 private:
  bus_status read_register(uint32_t offset, uint32_t &value);
  bus_status write_register(uint32_t offset, uint32_t value);
  bus_status latch_write(uint32_t addr, int size, uint32_t value);
  bool known_command(uint8_t fcmd) const;
  void execute(uint8_t fcmd, uint32_t farg);
  void write_page(uint8_t fcmd, uint32_t page);
  void erase_pages(uint32_t farg);
  void gpnvm_command(uint8_t fcmd, uint32_t bit);
  void refuse(uint32_t bit) { errors_ |= bit; }
  // Starts an erase or write whose effect is change, or sets FLERR at its end instead.
  void start_cells(uint64_t duration_us, std::function<void()> change);

  eefc_config config_;
  eefc_gpnvm *gpnvm_;
  bool flash_error_;
  flash_operation op_;
  std::vector<uint8_t> latch_;
  uint32_t errors_ = 0;
  uint32_t fmr_;
  std::vector<uint32_t> frr_;
  size_t frr_next_ = 0;
  bool reading_unique_id_ = false;  // between STUI and SPUI
};

}  // namespace sim
