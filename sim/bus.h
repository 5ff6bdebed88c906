// The target's memory bus as the MEM-AP sees it: regions of RAM, flash and peripheral
// registers, each answering an access with OK, WAIT (the bus is stalled) or FAULT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class bus_status { ok, wait, fault };

// A read or write of size 1, 2 or 4 bytes at addr. Values are right-aligned: a byte access
// at 0x103 carries its byte in bits 0-7. Accesses are naturally aligned (the MEM-AP faults
// unaligned ones before they reach the bus).
using bus_read_fn = std::function<bus_status(uint32_t addr, int size, uint32_t &value)>;
using bus_write_fn = std::function<bus_status(uint32_t addr, int size, uint32_t value)>;

struct bus_region {
  uint32_t base;
  uint32_t size;
  bus_read_fn read;
  bus_write_fn write;
  std::string name;
};

class memory_bus {
 public:
  // Maps a region; a later mapping that overlaps an earlier one takes precedence.
  void map(uint32_t base, uint32_t size, bus_read_fn read, bus_write_fn write, std::string name = "");
  // Maps plain little-endian storage (RAM, or flash read access when write is null).
  void map_bytes(uint32_t base, std::vector<uint8_t> &storage, bool writable, std::string name = "");
  // Access at addr; an address no region covers answers FAULT.
  bus_status read(uint32_t addr, int size, uint32_t &value) const;
  bus_status write(uint32_t addr, int size, uint32_t value) const;
  // A gate in front of every region: when it answers other than ok, that is the answer.
  // Chips use it for protection (a secured chip faults debugger accesses outside an allowed set).
  std::function<bus_status(uint32_t addr, bool write)> gate;

 private:
  const bus_region *find(uint32_t addr) const;
  std::vector<bus_region> regions_;
};

// Little-endian helpers over a byte vector.
uint32_t load_le(const std::vector<uint8_t> &mem, uint32_t offset, int size);
void store_le(std::vector<uint8_t> &mem, uint32_t offset, int size, uint32_t value);
// What a read of size bytes at byte offset (within its word) sees of a 32-bit register.
uint32_t register_lane(uint32_t word, uint32_t offset, int size);

// NOR flash cells: programming only clears bits, only an erase sets them back to 1.
class nor_flash {
 public:
  explicit nor_flash(uint32_t size) : cells(size, 0xFF) {}
  // Programs bytes at offset: each cell becomes cell AND value.
  void program(uint32_t offset, const uint8_t *data, uint32_t length);
  void program_le(uint32_t offset, int size, uint32_t value);
  void erase(uint32_t offset, uint32_t length);
  bool is_erased(uint32_t offset, uint32_t length) const;
  uint32_t size() const { return static_cast<uint32_t>(cells.size()); }
  std::vector<uint8_t> cells;
};

}  // namespace sim
