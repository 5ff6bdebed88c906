// Bench-wide notifications from the chip models to the probes, so that an injected fault can
// strike at a given moment of any chip: a memory-bus access at an address, or the start of a
// flash-controller operation. Implemented by the bench (sim/bench.cpp).
#pragma once

#include <cstdint>

namespace sim {

// A debugger access (read or write) of size bytes at addr on a chip's bus.
void notify_bus_access(uint32_t addr, int size);
// A flash-controller operation (erase, write, lock change) has started.
void notify_operation_start();

}  // namespace sim
