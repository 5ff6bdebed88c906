#include "families.h"

namespace bench {

// The models' default parts, with their flash sizes spelt out: a SAM D21J18A, an STM32G0 of
// 128 KB, a SAM3X8E, a SAM4S16C, a SAM E70Q21, an STM32G474 (dual bank, 2 KB pages), an
// STM32WB55 whose wireless stack holds the secure area from page 0xF4 (the debugger's 976 KB
// below it), a GD32F407VE, an M484SIDAE, a PY32F002A (20 KB: its jobs cover the whole flash).
// The granule is the driver's unit of offset and size rounded up to a whole KB: a SAM D row
// (256 bytes), an STM32G0 page (2 KB), a SAM3 page (256 bytes), a SAM4 lock region (8 KB), a
// SAM E7x erase granule (8 KB), an STM32G4 dual-bank page (2 KB), an STM32WB55 page (4 KB), the
// GD32F4xx's 256 bytes, an M480 page (4 KB), a PY32F0 page (128 bytes).
const std::vector<family_t> &families() {
  static const std::vector<family_t> rows = {
      {"SAM D21", "samd21", "samd", {{"flash_kb", "256"}}, 256, 1},
      {"STM32G0", "stm32g0", "stm32g0", {{"flash_kb", "128"}}, 128, 2},
      {"SAM3X", "sam3x", "sam3x", {{"banks", "2"}, {"bank_kb", "256"}}, 512, 1},
      {"SAM4S", "sam4s", "sam4", {{"banks", "1"}, {"bank_kb", "1024"}}, 1024, 8},
      {"SAM E70", "same70", "same70", {{"banks", "1"}, {"bank_kb", "2048"}}, 2048, 8},
      {"STM32G4", "stm32g4", "stm32g4", {{"flash_kb", "512"}, {"dbank", "1"}}, 512, 2},
      {"STM32WB", "stm32wb55", "stm32wb55", {{"flash_kb", "1024"}, {"sfsa", "0xF4"}}, 976, 4},
      {"GD32F4", "gd32f4xx", "gd32f4", {{"flash_kb", "512"}}, 512, 1},
      {"M480", "m480", "m480", {{"flash_kb", "512"}}, 512, 4},
      {"PY32F0", "py32f0", "py32f0", {{"flash_kb", "20"}}, 20, 1},
  };
  return rows;
}

}  // namespace bench
