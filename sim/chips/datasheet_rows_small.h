// The families of a few parts each: the identification value (as each line says), the family
// name, the part name and, where the driver takes it from its table, the main flash in KB (0 where
// the chip reports its flash size itself).
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct part_row {
  uint32_t id;
  const char *family;
  const char *name;
  uint32_t flash_kb;
};

// STM32G0: DBG_IDCODE bits 15:0.
constexpr part_row STM32G0_ROWS[] = {
    {0x6460, "stm32g0", "STM32G071/81", 0},
    {0x6466, "stm32g0", "STM32G031/41", 0},
};

// STM32G4: DBGMCU_IDCODE bits 15:0, the family name, the part name, the largest flash of the
// category in KB and whether the category can split its flash into two banks (DBANK: category
// 3 alone; categories 2 and 4 have one bank).
struct stm32g4_row {
  uint32_t id;
  const char *family;
  const char *name;
  uint32_t flash_kb;
  bool dual_bank;
};
constexpr stm32g4_row STM32G4_ROWS[] = {
    {0x6468, "stm32g4", "STM32G431/41", 128, false},
    {0x6469, "stm32g4", "STM32G471/73/74/83/84", 512, true},
    {0x6479, "stm32g4", "STM32G491/A1", 512, false},
};

// STM32WB55: DBGMCU_IDCODE bits 11:0.
constexpr part_row STM32WB55_ROWS[] = {
    {0x495, "stm32wb55", "STM32WB55/35", 0},
};

// GD32F4xx: the whole DBG_ID.
constexpr part_row GD32F4_ROWS[] = {
    {0x16080413, "gd32f4xx", "GD32F407VET6", 0},
};

// MachXO2: the JTAG IDCODE.
constexpr part_row MACHXO2_ROWS[] = {
    {0x012B9043, "lcmxo2", "LCMXO2-640HC", 0},
    {0x012BA043, "lcmxo2", "LCMXO2-1200HC", 0},
    {0x012BB043, "lcmxo2", "LCMXO2-2000HC", 0},
};

// M480: the whole SYS_PDID.
constexpr part_row M480_ROWS[] = {
    {0x00D48410, "m480", "M484SIDAE", 512},
};

// PY32F0xx: the whole DBG_IDCODE.
constexpr part_row PY32F0_ROWS[] = {
    {0x60001000, "py32f0", "PY32F002Axx5", 20},
    {0x20220064, "py32f0", "PY32F002Bxx5", 24},
};

}  // namespace sim::datasheet
