// Word registers that keep what the debugger writes, from their reset values: the peripherals
// a debugger's configuration scripts touch beside the flash controller (clock control, the
// debug unit's freeze bits). What they control is not modelled; a system reset brings the
// reset values back where the chip resets them.
#pragma once

#include <cstdint>
#include <vector>

#include "bus.h"

namespace sim {

class plain_registers {
 public:
  // Maps reset_values.size() words at base; reads and writes of any size take their byte lanes.
  plain_registers(memory_bus &bus, uint32_t base, std::vector<uint32_t> reset_values, const char *name);
  plain_registers(const plain_registers &) = delete;
  plain_registers &operator=(const plain_registers &) = delete;

  void reset() { values = reset_; }

  std::vector<uint32_t> values;

 private:
  std::vector<uint32_t> reset_;
};

}  // namespace sim
