#include "families.h"

#include "images.h"

namespace bench {

constexpr uint32_t KB = 1024;

// The models' default parts, with their flash sizes spelt out: a SAM D21J18A, an STM32G0 of
// 128 KB, a SAM3X8E, a SAM4S16C, a SAM E70Q21, an STM32G474 (dual bank, 2 KB pages), an
// STM32WB55 whose wireless stack holds the secure area from page 0xF4 (the debugger's 976 KB
// below it), a GD32F407VE, an M484SIDAE, a PY32F002A (20 KB: its jobs cover the whole flash),
// an LCMXO2-1200HC (2175 configuration rows of 16 bytes, programmed from a JED file, which the
// driver cannot read back), an RP2040 with a 2 MB SFDP flash, a SAM D51J19A, a SAM L11E16A
// (TrustZone, at its shipped debug access level).
// The granule is the driver's unit of offset and size: a SAM D row, an STM32G0 page, a SAM3
// page, a SAM4 lock region, a SAM E7x erase granule of 16 pages, an STM32G4 dual-bank page, an
// STM32WB55 page, the GD32F4xx's 256 bytes, an M480 page, a PY32F0 page, a MachXO2 row, an
// RP2040 flash sector, a SAM D5x erase block, a SAM L1x row.
const std::vector<family_t> &families() {
  static const std::vector<family_t> rows = {
      {"SAM D21", "samd21", "samd", {{"flash_kb", "256"}}, 256 * KB, 256},
      {"STM32G0", "stm32g0", "stm32g0", {{"flash_kb", "128"}}, 128 * KB, 2048},
      {"SAM3X", "sam3x", "sam3x", {{"banks", "2"}, {"bank_kb", "256"}}, 512 * KB, 256},
      {"SAM4S", "sam4s", "sam4", {{"banks", "1"}, {"bank_kb", "1024"}}, 1024 * KB, 8192},
      {"SAM E70", "same70", "same70", {{"banks", "1"}, {"bank_kb", "2048"}}, 2048 * KB, 8192},
      {"STM32G4", "stm32g4", "stm32g4", {{"flash_kb", "512"}, {"dbank", "1"}}, 512 * KB, 2048},
      {"STM32WB", "stm32wb55", "stm32wb55", {{"flash_kb", "1024"}, {"sfsa", "0xF4"}}, 976 * KB, 4096},
      {"GD32F4", "gd32f4xx", "gd32f4", {{"flash_kb", "512"}}, 512 * KB, 256},
      {"M480", "m480", "m480", {{"flash_kb", "512"}}, 512 * KB, 4096},
      {"PY32F0", "py32f0", "py32f0", {{"flash_kb", "20"}}, 20 * KB, 128},
      {"MachXO2", "lcmxo2", "machxo2", {{"idcode", "0x012BA043"}, {"rows", "2175"}}, 2175 * 16, 16, lcmxo2_1200_jed,
       false},
      {"RP2040", "rp2040", "rp2040", {{"flash", "sfdp_2m"}}, 2048 * KB, 4096},
      {"SAM D51", "samd51", "samd5x", {{"id", "0x60060305"}, {"flash_kb", "512"}}, 512 * KB, 8192},
      {"SAM L11", "saml11", "saml1x", {{"id", "0x20830300"}, {"flash_kb", "64"}}, 64 * KB, 256},
  };
  return rows;
}

}  // namespace bench
