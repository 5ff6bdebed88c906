#include "families.h"

namespace bench {

// The models' default parts (a SAM D21J18A, an STM32G0 of 128 KB, a SAM3X8E, a SAM4S16C, a
// SAM E70Q21), with their flash sizes spelt out. The granule is a SAM D row (256 bytes), an
// STM32G0 page (2 KB), a SAM3 page (256 bytes), a SAM4 lock region (8 KB), a SAM E7x erase
// granule of 16 pages (8 KB), each rounded up to a whole KB.
const std::vector<family_t> &families() {
  static const std::vector<family_t> rows = {
      {"SAM D21", "samd21", "samd", {{"flash_kb", "256"}}, 256, 1},
      {"STM32G0", "stm32g0", "stm32g0", {{"flash_kb", "128"}}, 128, 2},
      {"SAM3X", "sam3x", "sam3x", {{"banks", "2"}, {"bank_kb", "256"}}, 512, 1},
      {"SAM4S", "sam4s", "sam4", {{"banks", "1"}, {"bank_kb", "1024"}}, 1024, 8},
      {"SAM E70", "same70", "same70", {{"banks", "1"}, {"bank_kb", "2048"}}, 2048, 8},
  };
  return rows;
}

}  // namespace bench
