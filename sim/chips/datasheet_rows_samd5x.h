// The SAM D5x/E5x parts: DSU DID (revision field clear), the family name, the part name and the
// main flash in KB.
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct samd5x_row {
  uint32_t did;
  const char *family;
  const char *name;
  uint32_t flash_kb;
};

constexpr samd5x_row SAMD5X_ROWS[] = {
    {0x61810003, "same51", "SAM E51J18A", 256},
    {0x61810001, "same51", "SAM E51N19A", 512},
    {0x61810002, "same51", "SAM E51J19A", 512},
    {0x61810000, "same51", "SAM E51N20A", 1024},
    {0x61810004, "same51", "SAM E51J20A", 1024},
    {0x60060006, "samd51", "SAM D51J18A", 256},
    {0x60060008, "samd51", "SAM D51G18A", 256},
    {0x60060001, "samd51", "SAM D51P19A", 512},
    {0x60060003, "samd51", "SAM D51N19A", 512},
    {0x60060005, "samd51", "SAM D51J19A", 512},
    {0x60060007, "samd51", "SAM D51G19A", 512},
    {0x60060000, "samd51", "SAM D51P20A", 1024},
    {0x60060002, "samd51", "SAM D51N20A", 1024},
    {0x60060004, "samd51", "SAM D51J20A", 1024},
    {0x61830006, "same53", "SAM E53J18A", 256},
    {0x61830003, "same53", "SAM E53N19A", 512},
    {0x61830005, "same53", "SAM E53J19A", 512},
    {0x61830002, "same53", "SAM E53N20A", 1024},
    {0x61830004, "same53", "SAM E53J20A", 1024},
    {0x61840001, "same54", "SAM E54P19A", 512},
    {0x61840003, "same54", "SAM E54N19A", 512},
    {0x61840000, "same54", "SAM E54P20A", 1024},
    {0x61840002, "same54", "SAM E54N20A", 1024},
};

}  // namespace sim::datasheet
