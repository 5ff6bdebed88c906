#include "chips/eefc.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

constexpr uint32_t EEFC_FMR = 0x0;
constexpr uint32_t EEFC_FCR = 0x4;
constexpr uint32_t EEFC_FSR = 0x8;
constexpr uint32_t EEFC_FRR = 0xC;
constexpr uint32_t EEFC_REGISTERS_SIZE = 0x200;
constexpr uint32_t FCR_KEY = 0x5A;

constexpr uint8_t GETD = 0x00;
constexpr uint8_t WP = 0x01;
constexpr uint8_t WPL = 0x02;
constexpr uint8_t EWP = 0x03;
constexpr uint8_t EWPL = 0x04;
constexpr uint8_t EA = 0x05;
constexpr uint8_t EPA = 0x07;
constexpr uint8_t SLB = 0x08;
constexpr uint8_t CLB = 0x09;
constexpr uint8_t GLB = 0x0A;
constexpr uint8_t SGPB = 0x0B;
constexpr uint8_t CGPB = 0x0C;
constexpr uint8_t GGPB = 0x0D;
constexpr uint8_t STUI = 0x0E;
constexpr uint8_t SPUI = 0x0F;

}  // namespace

eefc::eefc(const eefc_config &config, const chip_params &params, eefc_gpnvm *gpnvm)
    : flash(config.size),
      locks(config.size / config.lock_region_size, 0),
      config_(config),
      gpnvm_(gpnvm),
      flash_error_(param_u32(params, "flash_error", 0) != 0),
      op_(params),
      latch_(config.page_size, 0xFF),
      fmr_(config.fmr_reset) {}

void eefc::map(memory_bus &bus, uint32_t base) {
  bus.map(base, EEFC_REGISTERS_SIZE,
          [this, base](uint32_t addr, int size, uint32_t &value) {
            if (size != 4) return bus_status::fault;  // word registers
            return read_register(addr - base, value);
          },
          [this, base](uint32_t addr, int size, uint32_t value) {
            if (size != 4) return bus_status::fault;
            return write_register(addr - base, value);
          },
          "eefc");
  bus.map(config_.flash_addr, config_.size,
          [this, cells = stalling_read(op_, flash, config_.flash_addr)](uint32_t addr, int size, uint32_t &value) {
            if (!reading_unique_id_) return cells(addr, size, value);
            // The identifier repeats through the range, every 16 bytes.
            uint32_t offset = (addr - config_.flash_addr) % 16;
            // Offset 0x16 in the bank wraps to 6, which falls in word 1.
            value = register_lane(UNIQUE_ID[offset / 4], offset, size);
            return bus_status::ok;
          },
          [this](uint32_t addr, int size, uint32_t value) { return latch_write(addr, size, value); }, "flash");
}

void eefc::reset() {
  op_.run_to_end();
  std::fill(latch_.begin(), latch_.end(), 0xFF);
  errors_ = 0;
  frr_.clear();
  frr_next_ = 0;
  reading_unique_id_ = false;
  fmr_ = config_.fmr_reset;
}

void eefc::erase_pin() {
  // Dropped first, so that a pending write cannot land in the erased cells or lock a region again.
  op_.abandon();
  flash.erase(0, flash.size());
  std::fill(locks.begin(), locks.end(), 0);
}

bus_status eefc::read_register(uint32_t offset, uint32_t &value) {
  value = 0;
  switch (offset) {
    case EEFC_FMR:
      value = fmr_;
      break;
    case EEFC_FSR:
      // The read that reports an error bit clears it.
      value = (op_.busy() || reading_unique_id_ ? 0 : FSR_FRDY) | errors_;
      errors_ = 0;
      break;
    case EEFC_FRR:
      op_.complete_if_due();
      if (frr_next_ < frr_.size()) value = frr_[frr_next_++];
      break;
    default:
      break;  // reserved
  }
  return bus_status::ok;
}

bus_status eefc::write_register(uint32_t offset, uint32_t value) {
  if (offset == EEFC_FMR) {
    fmr_ = (fmr_ & ~config_.fmr_writable) | (value & config_.fmr_writable);
    return bus_status::ok;
  }
  if (offset != EEFC_FCR) return bus_status::ok;
  uint8_t fcmd = static_cast<uint8_t>(value);
  // A word without the key, or with a command the controller does not have, is refused with
  // FCMDE whenever it is written: the datasheets give that rule without an exception for FRDY
  // low, so such a word written during an operation shows FCMDE while FRDY is still low, and
  // the operation goes on.
  if ((value >> 24) != FCR_KEY || !known_command(fcmd)) {
    refuse(FSR_FCMDE);
    return bus_status::ok;
  }
  // A valid command written while FRDY is low is lost; SPUI ends the identifier read.
  if (op_.busy()) return bus_status::ok;
  if (reading_unique_id_) {
    if (fcmd == SPUI) reading_unique_id_ = false;
    return bus_status::ok;
  }
  execute(fcmd, (value >> 8) & 0xFFFF);
  return bus_status::ok;
}

bool eefc::known_command(uint8_t fcmd) const {
  switch (fcmd) {
    case GETD:
    case WP:
    case WPL:
    case EWP:
    case EWPL:
    case EA:
    case SLB:
    case CLB:
    case GLB:
    case SGPB:
    case CGPB:
    case GGPB:
    case STUI:
    case SPUI:
      return true;
    case EPA:
      return config_.has_epa;
    default:
      return false;
  }
}

// Writes into the bank's range go to the page latch, a word at a time, at their offset within
// the page; the cells change only through a write command.
bus_status eefc::latch_write(uint32_t addr, int size, uint32_t value) {
  if (size != 4) return bus_status::fault;
  if (op_.busy()) return bus_status::wait;
  // The page part of the address is dropped, since FARG names the page to program. With 512-byte
  // pages, a write at bank offset 0x604 fills latch bytes 4 to 7.
  uint32_t offset = (addr - config_.flash_addr) % config_.page_size;
  for (uint32_t i = 0; i < 4; i++) latch_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  return bus_status::ok;
}

// With flash_error_ set the operation still takes its full time, but change is discarded, so cells
// and lock bits stay as they were.
void eefc::start_cells(uint64_t duration_us, std::function<void()> change) {
  if (flash_error_) {
    op_.start(duration_us, [this] {
      if (config_.has_flerr) errors_ |= FSR_FLERR;
    });
    return;
  }
  op_.start(duration_us, std::move(change));
}

void eefc::execute(uint8_t fcmd, uint32_t farg) {
  frr_.clear();
  frr_next_ = 0;
  switch (fcmd) {
    case GETD: {
      if (erase_pin_held) return;  // FRR reads 0
      uint32_t regions = config_.descriptor_regions ? config_.descriptor_regions : static_cast<uint32_t>(locks.size());
      frr_ = {FL_ID, config_.descriptor_size, config_.descriptor_page_size, config_.descriptor_planes};
      for (uint32_t i = 0; i < config_.descriptor_planes && i < 16; i++) frr_.push_back(config_.size);
      frr_.push_back(regions);
      for (uint32_t i = 0; i < regions && i < 1024; i++) frr_.push_back(config_.lock_region_size);
      return;
    }
    case WP:
    case WPL:
    case EWP:
    case EWPL:
      return write_page(fcmd, farg);
    case EA:
      if (std::any_of(locks.begin(), locks.end(), [](uint8_t l) { return l != 0; })) return refuse(FSR_FLOCKE);
      start_cells(ERASE_ALL_US_PER_KB * (config_.size / 1024), [this] { flash.erase(0, flash.size()); });
      return;
    case EPA:
      return erase_pages(farg);
    case SLB:
    case CLB: {
      if (farg >= pages()) return refuse(FSR_FCMDE);
      uint32_t region = farg / pages_per_region();
      uint8_t locked = fcmd == SLB ? 1 : 0;
      op_.start(LOCK_BIT_US, [this, region, locked] { locks[region] = locked; });
      return;
    }
    case GLB: {
      uint32_t regions = static_cast<uint32_t>(locks.size());
      for (uint32_t i = 0; i < regions; i++) {
        if (i % 32 == 0) frr_.push_back(0);
        if (locks[i]) frr_.back() |= 1u << (i % 32);
      }
      return;
    }
    case SGPB:
    case CGPB:
    case GGPB:
      return gpnvm_command(fcmd, farg);
    case STUI:
      reading_unique_id_ = true;
      return;
    default:
      return refuse(FSR_FCMDE);
  }
}

void eefc::write_page(uint8_t fcmd, uint32_t page) {
  if (page >= pages()) return refuse(FSR_FCMDE);
  std::vector<uint8_t> data = latch_;
  std::fill(latch_.begin(), latch_.end(), 0xFF);
  if (region_locked(page)) return refuse(FSR_FLOCKE);
  if (((fmr_ & FMR_FWS_MASK) >> FMR_FWS_SHIFT) < config_.page_write_fws)
    for (size_t i = 0; i < 4; i++) data[i] = static_cast<uint8_t>(~data[i]);
  bool erase = fcmd == EWP || fcmd == EWPL;
  bool lock = fcmd == WPL || fcmd == EWPL;
  uint64_t duration = PAGE_WRITE_US + (erase ? ERASE_US_PER_KB * config_.page_size / 1024 : 0);
  start_cells(duration, [this, page, data, erase, lock] {
    uint32_t offset = page * config_.page_size;
    if (erase) flash.erase(offset, config_.page_size);
    flash.program(offset, data.data(), config_.page_size);
    if (lock) locks[page / pages_per_region()] = 1;
  });
}

// EPA: FARG bits 1:0 give 4, 8, 16 or 32 pages, from a first page aligned to that count. The
// SAM4 datasheets' table of the size codes marks 4 and 8 pages "only for small sectors" and 32
// "not valid for small sectors"; 16 pages, a whole small sector, are valid everywhere. A size
// the sector does not take is refused with FCMDE, as an invalid argument.
void eefc::erase_pages(uint32_t farg) {
  uint32_t count = 4u << (farg & 3);
  uint32_t first = farg & ~3u;
  if (first % count != 0 || first + count > pages()) return refuse(FSR_FCMDE);
  bool small_sector = first * config_.page_size < config_.small_sectors;
  if (small_sector ? count > 16 && config_.small_sectors_refuse_32 : count < 16) return refuse(FSR_FCMDE);
  for (uint32_t p = first; p < first + count; p++)
    if (region_locked(p)) return refuse(FSR_FLOCKE);
  uint32_t bytes = count * config_.page_size;
  start_cells(ERASE_US_PER_KB * bytes / 1024, [this, first, bytes] { flash.erase(first * config_.page_size, bytes); });
}

void eefc::gpnvm_command(uint8_t fcmd, uint32_t bit) {
  if (!gpnvm_) return refuse(FSR_FCMDE);
  if (fcmd == GGPB) {
    // The stored value is reported, so a changed bit shows here before the reset that puts it in
    // force.
    frr_.push_back(gpnvm_->bits.stored);
    return;
  }
  // This also keeps the shift in the closure within the chip's bits.
  if (bit >= gpnvm_->count) return refuse(FSR_FCMDE);
  bool set = fcmd == SGPB;
  op_.start(GPNVM_US, [this, bit, set] {
    uint32_t mask = 1u << bit;
    gpnvm_->bits.stored = set ? gpnvm_->bits.stored | mask : gpnvm_->bits.stored & ~mask;
  });
}

}  // namespace sim
