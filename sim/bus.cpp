/*
 * Routes debugger accesses to mapped regions and models the memory behind them. An access is first
 * announced to the probes, then put to the gate, then handed to the region covering its address.
 * Region callbacks get the full bus address and subtract their base themselves.
 */
#include "bus.h"

#include <algorithm>

#include "bench_events.h"

namespace sim {

void memory_bus::map(uint32_t base, uint32_t size, bus_read_fn read, bus_write_fn write, std::string name) {
  regions_.push_back({base, size, std::move(read), std::move(write), std::move(name)});
}

// The lambdas keep a pointer to storage, so the vector must outlive the bus; the region's size is
// fixed here.
void memory_bus::map_bytes(uint32_t base, std::vector<uint8_t> &storage, bool writable, std::string name) {
  std::vector<uint8_t> *mem = &storage;
  // Left empty for read-only storage, which makes write() answer fault.
  bus_write_fn write;
  if (writable) {
    write = [mem, base](uint32_t addr, int size, uint32_t value) {
      store_le(*mem, addr - base, size, value);
      return bus_status::ok;
    };
  }
  map(base, static_cast<uint32_t>(storage.size()),
      [mem, base](uint32_t addr, int size, uint32_t &value) {
        value = load_le(*mem, addr - base, size);
        return bus_status::ok;
      },
      std::move(write), std::move(name));
}

const bus_region *memory_bus::find(uint32_t addr) const {
  // Searches newest first, so a later mapping wins an overlap.
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    // Subtracting instead of computing base + size keeps a region that ends at 0xFFFFFFFF from
    // wrapping to 0.
    if (addr >= it->base && addr - it->base < it->size) return &*it;
  }
  return nullptr;
}

bus_status memory_bus::read(uint32_t addr, int size, uint32_t &value) const {
  value = 0;
  notify_bus_access(addr, size);
  if (gate) {
    bus_status s = gate(addr, false);
    if (s != bus_status::ok) return s;
  }
  const bus_region *r = find(addr);
  // An access running past the region's end faults, even if another region continues there.
  if (!r || !r->read || addr - r->base + static_cast<uint32_t>(size) > r->size) return bus_status::fault;
  return r->read(addr, size, value);
}

bus_status memory_bus::write(uint32_t addr, int size, uint32_t value) const {
  notify_bus_access(addr, size);
  if (gate) {
    bus_status s = gate(addr, true);
    if (s != bus_status::ok) return s;
  }
  const bus_region *r = find(addr);
  if (!r || !r->write || addr - r->base + static_cast<uint32_t>(size) > r->size) return bus_status::fault;
  return r->write(addr, size, value);
}

uint32_t register_lane(uint32_t word, uint32_t offset, int size) {
  uint32_t shifted = word >> (8 * (offset & 3));
  // For 0x11223344, offset 2 and size 1, the shift gives 0x1122 and the mask 0x22. Size 4 skips
  // the mask, since shifting by 32 is undefined.
  return size == 4 ? shifted : shifted & ((1u << (8 * size)) - 1);
}

uint32_t load_le(const std::vector<uint8_t> &mem, uint32_t offset, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; i--) v = (v << 8) | mem.at(offset + static_cast<uint32_t>(i));
  return v;
}

void store_le(std::vector<uint8_t> &mem, uint32_t offset, int size, uint32_t value) {
  for (int i = 0; i < size; i++) mem.at(offset + static_cast<uint32_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
}

void nor_flash::program(uint32_t offset, const uint8_t *data, uint32_t length) {
  // ANDing can only clear bits: 0xF0 programmed with 0x3C becomes 0x30.
  for (uint32_t i = 0; i < length; i++) cells.at(offset + i) &= data[i];
}

void nor_flash::program_le(uint32_t offset, int size, uint32_t value) {
  for (int i = 0; i < size; i++) cells.at(offset + static_cast<uint32_t>(i)) &= static_cast<uint8_t>(value >> (8 * i));
}

void nor_flash::erase(uint32_t offset, uint32_t length) {
  std::fill(cells.begin() + offset, cells.begin() + offset + length, 0xFF);
}

// True for a zero length; offset + length must stay within size().
bool nor_flash::is_erased(uint32_t offset, uint32_t length) const {
  return std::all_of(cells.begin() + offset, cells.begin() + offset + length, [](uint8_t c) { return c == 0xFF; });
}

}  // namespace sim
