// The SAM3X/A/U parts: CHIPID_CIDR, the family name, the part name, the flash banks, the size
// of bank 0 in KB, the address and size (KB) of bank 1 (0 for the one-bank parts).
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct sam3_row {
  uint32_t cidr;
  const char *family;
  const char *name;
  uint32_t banks;
  uint32_t bank0_kb;
  uint32_t bank1_address;
  uint32_t bank1_kb;
};

constexpr sam3_row SAM3_ROWS[] = {
    {0x286E0A60, "sam3x", "ATSAM3X8H", 2, 256, 0x000C0000, 256},
    {0x285E0A60, "sam3x", "ATSAM3X8E", 2, 256, 0x000C0000, 256},
    {0x285B0960, "sam3x", "ATSAM3X4E", 2, 128, 0x000A0000, 128},
    {0x284E0A60, "sam3x", "ATSAM3X8C", 2, 256, 0x000C0000, 256},
    {0x284B0960, "sam3x", "ATSAM3X4C", 2, 128, 0x000A0000, 128},
    {0x283E0A60, "sam3a", "ATSAM3A8C", 2, 256, 0x000C0000, 256},
    {0x283B0960, "sam3a", "ATSAM3A4C", 2, 128, 0x000A0000, 128},
    {0x28000961, "sam3u", "ATSAM3U4C", 2, 128, 0x00100000, 128},
    {0x280A0761, "sam3u", "ATSAM3U2C", 1, 128, 0, 0},
    {0x28090561, "sam3u", "ATSAM3U1C", 1, 64, 0, 0},
    {0x28100961, "sam3u", "ATSAM3U4E", 2, 128, 0x00100000, 128},
    {0x281A0761, "sam3u", "ATSAM3U2E", 1, 128, 0, 0},
    {0x28190561, "sam3u", "ATSAM3U1E", 1, 64, 0, 0},
};

}  // namespace sim::datasheet
