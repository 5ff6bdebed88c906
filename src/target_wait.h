// Bounded waits: every poll of every driver (a status register read through the engine, a JTAG
// status scan, an SPI status exchange through the chip) runs against a deadline.
#pragma once

#include <cstdint>

#include "deadline.h"

// Reads the register at addr (width 1, 2 or 4 bytes, single reads through the engine) until
// (value & mask) == expected, and returns that value; bounded by a deadline of timeout_ms.
uint32_t target_wait(uint32_t addr, int width, uint32_t mask, uint32_t expected, int32_t timeout_ms,
                     const char *what);
