// The SAM E7x/S7x/V7x parts: CHIPID_CIDR, CHIPID_EXID, the family name, the part name and the
// flash in KB.
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct same70_row {
  uint32_t cidr;
  uint32_t exid;
  const char *family;
  const char *name;
  uint32_t flash_kb;
};

constexpr same70_row SAME70_ROWS[] = {
    {0xA10D0A00, 2, "same70", "SAM E70Q19", 512},
    {0xA1020C00, 2, "same70", "SAM E70Q20", 1024},
    {0xA1020E00, 2, "same70", "SAM E70Q21", 2048},
    {0xA10D0A00, 1, "same70", "SAM E70N19", 512},
    {0xA1020C00, 1, "same70", "SAM E70N20", 1024},
    {0xA1020E00, 1, "same70", "SAM E70N21", 2048},
    {0xA10D0A00, 0, "same70", "SAM E70J19", 512},
    {0xA1020C00, 0, "same70", "SAM E70J20", 1024},
    {0xA1020E00, 0, "same70", "SAM E70J21", 2048},
    {0xA11D0A00, 2, "sams70", "SAM S70Q19", 512},
    {0xA1120C00, 2, "sams70", "SAM S70Q20", 1024},
    {0xA1120E00, 2, "sams70", "SAM S70Q21", 2048},
    {0xA11D0A00, 1, "sams70", "SAM S70N19", 512},
    {0xA1120C00, 1, "sams70", "SAM S70N20", 1024},
    {0xA1120E00, 1, "sams70", "SAM S70N21", 2048},
    {0xA11D0A00, 0, "sams70", "SAM S70J19", 512},
    {0xA1120C00, 0, "sams70", "SAM S70J20", 1024},
    {0xA1120E00, 0, "sams70", "SAM S70J21", 2048},
    {0xA13D0A00, 2, "samv70", "SAM V70Q19", 512},
    {0xA1320C00, 2, "samv70", "SAM V70Q20", 1024},
    {0xA13D0A00, 1, "samv70", "SAM V70N19", 512},
    {0xA1320C00, 1, "samv70", "SAM V70N20", 1024},
    {0xA13D0A00, 0, "samv70", "SAM V70J19", 512},
    {0xA1320C00, 0, "samv70", "SAM V70J20", 1024},
    {0xA12D0A00, 2, "samv71", "SAM V71Q19", 512},
    {0xA1220C00, 2, "samv71", "SAM V71Q20", 1024},
    {0xA1220E00, 2, "samv71", "SAM V71Q21", 2048},
    {0xA12D0A00, 1, "samv71", "SAM V71N19", 512},
    {0xA1220C00, 1, "samv71", "SAM V71N20", 1024},
    {0xA1220E00, 1, "samv71", "SAM V71N21", 2048},
    {0xA12D0A00, 0, "samv71", "SAM V71J19", 512},
    {0xA1220C00, 0, "samv71", "SAM V71J20", 1024},
    {0xA1220E00, 0, "samv71", "SAM V71J21", 2048},
};

}  // namespace sim::datasheet
