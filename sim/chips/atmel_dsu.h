// The parts of the Device Service Unit (DSU) that the Atmel/Microchip chip models share: the
// reset extension (nRESET released while SWCLK is low keeps the core in reset until the
// debugger writes STATUSA.CRSTEXT), the device id, the register offsets of the debugger's
// access range (the DSU's base + 0x100), the STATUSA/STATUSB/DID reads and CTRL/STATUSA writes
// of the chips whose DSU runs the chip erase, and the byte-lane plumbing of their byte-wide
// peripheral registers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "cortex_m.h"

namespace sim {

// Byte index of a little-endian register value.
inline uint8_t byte_of(uint32_t value, uint32_t index) { return static_cast<uint8_t>(value >> (8 * index)); }

// reg after byte b is written to its byte lane (0 to 3): only the bits of writable change.
inline uint32_t merge_byte(uint32_t reg, uint32_t lane, uint32_t b, uint32_t writable) {
  uint32_t shift = 8 * lane;
  return (reg & ~((0xFFu << shift) & writable)) | ((b << shift) & writable);
}

// What a write of size bytes at byte lane of an NVMCTRL command register (key and command in one
// half-word) gives it: a byte write leaves the other half 0.
inline uint32_t command_halfword(uint32_t value, int size, uint32_t lane) {
  return size == 1 ? (value & 0xFF) << (8 * lane) : value;
}

// A write into an NVMCTRL page buffer of a power-of-two size at bus address addr: an 8-bit
// write faults and any write stalls while the NVM is busy; otherwise its bytes go to their
// place in the page.
inline bus_status page_buffer_store(std::vector<uint8_t> &buffer, bool busy, uint32_t addr, int size, uint32_t value) {
  if (size == 1) return bus_status::fault;  // the page buffer takes no 8-bit writes
  if (busy) return bus_status::wait;
  uint32_t offset = addr & static_cast<uint32_t>(buffer.size() - 1);
  for (uint32_t i = 0; i < static_cast<uint32_t>(size); i++) buffer[offset + i] = byte_of(value, i);
  return bus_status::ok;
}

// A read of size bytes of registers from offset: the byte byte_at(offset + i) in lane i.
template <typename ByteAt>
uint32_t gather_bytes(uint32_t offset, int size, ByteAt byte_at) {
  uint32_t value = 0;
  for (int i = 0; i < size; i++) value |= static_cast<uint32_t>(byte_at(offset + static_cast<uint32_t>(i))) << (8 * i);
  return value;
}

// Maps a block of size bytes of registers at base; read and write get the offset from base.
void map_register_block(memory_bus &bus, uint32_t base, uint32_t size, bus_read_fn read, bus_write_fn write,
                        std::string name);

class dsu_reset_extension {
 public:
  static constexpr uint32_t DSU_BASE = 0x41002000;  // the CPU's view; +0x100 is the debugger's
  static constexpr uint32_t DSU_EXT = 0x100;
  static constexpr uint32_t DSU_SIZE = 0x2000;
  // Offsets in the debugger's range.
  static constexpr uint32_t CTRL = 0x00;
  static constexpr uint32_t STATUSA = 0x01;
  static constexpr uint32_t STATUSB = 0x02;
  static constexpr uint32_t DID = 0x18;
  static constexpr uint8_t CTRL_CE = 0x10;
  static constexpr uint8_t STATUSA_DONE = 1u << 0;
  static constexpr uint8_t STATUSA_CRSTEXT = 1u << 1;
  static constexpr uint8_t STATUSA_W1C = 0x1D;  // DONE, BERR, FAIL, PERR
  static constexpr uint8_t STATUSB_PROT = 0x01;
  static constexpr uint8_t STATUSB_DBGPRES = 0x02;
  // The chip-erase lock of the parts that have one (SAM D5x/E5x, PIC32CM JH).
  static constexpr uint8_t STATUSB_CELCK = 0x20;

  explicit dsu_reset_extension(cortex_m &core) : core_(core) {}

  // The pins as the chip sees them; drives the core's reset line. Returns whether this change
  // started a reset extension.
  bool on_pins(bool nreset_high, bool swclk_high);
  // STATUSA.CRSTEXT written 1: the core leaves the extension. Returns whether it was in one.
  bool release();
  bool active() const { return active_; }
  // A power-on ends any extension; the chip's power_on() calls it before the core's.
  void power_on();

  // The byte at offset of the DID register (offset DID .. DID + 3), 0 elsewhere.
  static uint8_t did_byte(uint32_t did, uint32_t offset);

  // For a DSU that runs the chip erase itself: the byte at offset of the debugger's range,
  // STATUSA from statusa with CRSTEXT while in the extension, STATUSB with PROT when
  // protected_now, DBGPRES and the bits of statusb_more (CELCK), the DID bytes; 0 elsewhere
  // (CTRL is write-only; the CRC and DCC registers are not modelled).
  uint8_t register_byte(uint32_t offset, uint8_t statusa, bool protected_now, uint32_t did,
                        uint8_t statusb_more = 0) const;
  // A debugger write of size bytes from offset: CTRL.CE calls chip_erase, whose answer other
  // than ok ends the write with it; STATUSA clears its written-1 flags in statusa and, with
  // CRSTEXT, lets the core leave the extension.
  bus_status register_write(uint32_t offset, int size, uint32_t value, uint8_t &statusa,
                            const std::function<bus_status()> &chip_erase);

 private:
  cortex_m &core_;
  bool active_ = false;
  bool nreset_was_high_ = true;
};

}  // namespace sim
