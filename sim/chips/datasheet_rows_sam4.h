// The SAM G and SAM4 parts: CHIPID_CIDR, CHIPID_EXID, the family name, the part name, the flash
// banks and the size of each bank in KB.
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct sam4_row {
  uint32_t cidr;
  uint32_t exid;
  const char *family;
  const char *name;
  uint32_t banks;
  uint32_t bank_kb;
};

constexpr sam4_row SAM4_ROWS[] = {
    {0x243B09E0, 0, "samg51", "SAM G51G18", 1, 256},
    {0x243B09E8, 0, "samg51", "SAM G51N18", 1, 256},
    {0x247E0AE0, 0, "samg53", "SAM G53G19 (Rev A)", 1, 512},
    {0x247E0AE1, 0, "samg53", "SAM G53G19 (Rev B)", 1, 512},
    {0x247E0AE8, 0, "samg53", "SAM G53N19 (Rev A)", 1, 512},
    {0x247E0AE9, 0, "samg53", "SAM G53N19 (Rev B)", 1, 512},
    {0x247E0AE2, 0, "samg54", "SAM G54G19 (Rev A)", 1, 512},
    {0x247E0AE3, 0, "samg54", "SAM G54G19 (Rev B)", 1, 512},
    {0x247E0AE6, 0, "samg54", "SAM G54J19 (Rev A)", 1, 512},
    {0x247E0AEA, 0, "samg54", "SAM G54N19 (Rev A)", 1, 512},
    {0x247E0AEB, 0, "samg54", "SAM G54N19 (Rev B)", 1, 512},
    {0x24470AE0, 0, "samg55", "SAM G55G19", 1, 512},
    {0x24570AE0, 0, "samg55", "SAM G55J19 (Rev A)", 1, 512},
    {0x24570AE1, 0, "samg55", "SAM G55J19 (Rev B)", 1, 512},
    {0x29970EE0, 0, "sam4sd", "SAM4SD32B (Rev A)", 2, 1024},
    {0x29970EE1, 0, "sam4sd", "SAM4SD32B (Rev B)", 2, 1024},
    {0x29A70EE0, 0, "sam4sd", "SAM4SD32C (Rev A)", 2, 1024},
    {0x29A70EE1, 0, "sam4sd", "SAM4SD32C (Rev B)", 2, 1024},
    {0x29970CE0, 0, "sam4sd", "SAM4SD16B (Rev A)", 2, 512},
    {0x29A70CE0, 0, "sam4sd", "SAM4SD16C (Rev A)", 2, 512},
    {0x29A70CE1, 0, "sam4sd", "SAM4SD16C (Rev B)", 2, 512},
    {0x28970CE0, 0, "sam4sa", "SAM4SA16B (Rev A)", 1, 1024},
    {0x28970CE1, 0, "sam4sa", "SAM4SA16B (Rev B)", 1, 1024},
    {0x28A70CE0, 0, "sam4sa", "SAM4SA16C (Rev A)", 1, 1024},
    {0x28A70CE1, 0, "sam4sa", "SAM4SA16C (Rev B)", 1, 1024},
    {0x289C0CE0, 0, "sam4s", "SAM4S16B (Rev A)", 1, 1024},
    {0x289C0CE1, 0, "sam4s", "SAM4S16B (Rev B)", 1, 1024},
    {0x28AC0CE0, 0, "sam4s", "SAM4S16C (Rev A)", 1, 1024},
    {0x28AC0CE1, 0, "sam4s", "SAM4S16C (Rev B)", 1, 1024},
    {0x289C0AE0, 0, "sam4s", "SAM4S8B (Rev A)", 1, 512},
    {0x289C0AE1, 0, "sam4s", "SAM4S8B (Rev B)", 1, 512},
    {0x28AC0AE0, 0, "sam4s", "SAM4S8C (Rev A)", 1, 512},
    {0x28AC0AE1, 0, "sam4s", "SAM4S8C (Rev B)", 1, 512},
    {0x288B09E0, 0, "sam4s", "SAM4S4A (Rev A)", 1, 256},
    {0x288B09E1, 0, "sam4s", "SAM4S4A (Rev B)", 1, 256},
    {0x289B09E0, 0, "sam4s", "SAM4S4B (Rev A)", 1, 256},
    {0x289B09E1, 0, "sam4s", "SAM4S4B (Rev B)", 1, 256},
    {0x28AB09E0, 0, "sam4s", "SAM4S4C (Rev A)", 1, 256},
    {0x28AB09E1, 0, "sam4s", "SAM4S4C (Rev B)", 1, 256},
    {0x288B07E0, 0, "sam4s", "SAM4S2A (Rev A)", 1, 128},
    {0x288B07E1, 0, "sam4s", "SAM4S2A (Rev B)", 1, 128},
    {0x289B07E0, 0, "sam4s", "SAM4S2B (Rev A)", 1, 128},
    {0x289B07E1, 0, "sam4s", "SAM4S2B (Rev B)", 1, 128},
    {0x28AB07E0, 0, "sam4s", "SAM4S2C (Rev A)", 1, 128},
    {0x28AB07E1, 0, "sam4s", "SAM4S2C (Rev B)", 1, 128},
    {0xA3CC0CE0, 0x00120200, "sam4e", "SAM4E16E", 1, 1024},
    {0xA3CC0CE0, 0x00120208, "sam4e", "SAM4E8E", 1, 512},
    {0xA3CC0CE0, 0x00120201, "sam4e", "SAM4E16C", 1, 1024},
    {0xA3CC0CE0, 0x00120209, "sam4e", "SAM4E8C", 1, 512},
    {0x29460CE0, 0, "sam4n", "SAM4N16B (Rev A)", 1, 1024},
    {0x29560CE0, 0, "sam4n", "SAM4N16C (Rev A)", 1, 1024},
    {0x293B0AE0, 0, "sam4n", "SAM4N8A (Rev A)", 1, 512},
    {0x294B0AE0, 0, "sam4n", "SAM4N8B (Rev A)", 1, 512},
    {0x295B0AE0, 0, "sam4n", "SAM4N8C (Rev A)", 1, 512},
};

}  // namespace sim::datasheet
