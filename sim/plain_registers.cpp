/*
 * Backs a bus range with an array of words that reads and writes reach by byte lane.
 */
#include "plain_registers.h"

namespace sim {

// The bus callbacks hold this, so the object must outlive their use.
plain_registers::plain_registers(memory_bus &bus, uint32_t base, std::vector<uint32_t> reset_values, const char *name)
    : values(reset_values), reset_(std::move(reset_values)) {
  bus.map(
      base, static_cast<uint32_t>(values.size() * 4),
      [this, base](uint32_t addr, int size, uint32_t &value) {
        value = register_lane(values[(addr - base) / 4], addr - base, size);
        return bus_status::ok;
      },
      [this, base](uint32_t addr, int size, uint32_t value) {
        // A byte write of 0xAB at offset 6 changes bits 16 to 23 of word 1.
        uint32_t shift = 8 * ((addr - base) & 3);
        uint32_t mask = (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << shift;
        uint32_t &word = values[(addr - base) / 4];
        word = (word & ~mask) | ((value << shift) & mask);
        return bus_status::ok;
      },
      name);
}

}  // namespace sim
