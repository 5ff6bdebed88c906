/*
 * Tracks the reset extension from pin edges and gives debugger register accesses their effect byte
 * by byte. on_pins() sets active_, release() clears it, and STATUSA reads show it as CRSTEXT. The
 * other STATUSA flags belong to the caller, which passes them in.
 */
#include "chips/atmel_dsu.h"

namespace sim {

bool dsu_reset_extension::on_pins(bool nreset_high, bool swclk_high) {
  bool started = nreset_high && !nreset_was_high_ && !swclk_high;
  if (started) {
    active_ = true;
    // The hold comes before the reset line goes high, so the core is never free of both.
    core_.hold_in_reset(true);
  }
  nreset_was_high_ = nreset_high;
  core_.set_reset_line(nreset_high);
  return started;
}

bool dsu_reset_extension::release() {
  if (!active_) return false;
  active_ = false;
  core_.hold_in_reset(false);
  return true;
}

void dsu_reset_extension::power_on() {
  release();
  // A high first sample is then no rising edge; nRESET must be seen low first.
  nreset_was_high_ = true;
}

uint8_t dsu_reset_extension::did_byte(uint32_t did, uint32_t offset) {
  // Offsets below DID wrap to huge unsigned values, so one comparison rejects both sides.
  if (offset - DID >= 4) return 0;
  return static_cast<uint8_t>(did >> (8 * (offset - DID)));
}

uint8_t dsu_reset_extension::register_byte(uint32_t offset, uint8_t statusa, bool protected_now, uint32_t did,
                                           uint8_t statusb_more) const {
  switch (offset) {
    case STATUSA: return static_cast<uint8_t>(statusa | (active_ ? STATUSA_CRSTEXT : 0));
    case STATUSB: return static_cast<uint8_t>((protected_now ? STATUSB_PROT : 0) | STATUSB_DBGPRES | statusb_more);
    default: return did_byte(did, offset);
  }
}

bus_status dsu_reset_extension::register_write(uint32_t offset, int size, uint32_t value, uint8_t &statusa,
                                               const std::function<bus_status()> &chip_erase) {
  // Lanes run in ascending order: half-word 0x0210 at CTRL erases first, then releases the core; a
  // failed erase skips the release.
  for (int i = 0; i < size; i++) {
    uint32_t reg = offset + static_cast<uint32_t>(i);
    uint8_t b = byte_of(value, static_cast<uint32_t>(i));
    if (reg == CTRL && (b & CTRL_CE)) {
      bus_status status = chip_erase();
      if (status != bus_status::ok) return status;
    } else if (reg == STATUSA) {
      statusa &= static_cast<uint8_t>(~(b & STATUSA_W1C));
      if (b & STATUSA_CRSTEXT) release();
    }
  }
  return bus_status::ok;
}

void map_register_block(memory_bus &bus, uint32_t base, uint32_t size, bus_read_fn read, bus_write_fn write,
                        std::string name) {
  bus.map(
      base, size,
      [base, read = std::move(read)](uint32_t addr, int n, uint32_t &value) { return read(addr - base, n, value); },
      [base, write = std::move(write)](uint32_t addr, int n, uint32_t value) { return write(addr - base, n, value); },
      std::move(name));
}

}  // namespace sim
