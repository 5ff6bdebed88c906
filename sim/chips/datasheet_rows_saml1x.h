// The SAM L10/L11 and PIC32CM LE/LS parts: DSU DID (revision field clear), the family name, the
// part name, the main flash in KB, whether the part has TrustZone (its NVMCTRL secure alias and
// keyed chip erase) and the byte offset of the User Row CRC.
// Every row is one part as the family's documents give it (the data sheets' ordering information
// and device identification tables), in the order of the family's own device table; written
// down apart from the driver's table, never derived from it, so that the device-table tests
// (tests/test_device_tables.cpp) compare two readings made independently.
#pragma once

#include <cstdint>

namespace sim::datasheet {

struct saml1x_row {
  uint32_t did;
  const char *family;
  const char *name;
  uint32_t flash_kb;
  bool secure;
  uint32_t user_row_crc_offset;
};

constexpr saml1x_row SAML1X_ROWS[] = {
    {0x20840003, "saml10", "SAM L10D16A", 64, false, 0x1C},
    {0x20840000, "saml10", "SAM L10E16A", 64, false, 0x1C},
    {0x20830003, "saml11", "SAM L11D16A", 64, true, 0x1C},
    {0x20830000, "saml11", "SAM L11E16A", 64, true, 0x1C},
    {0x20850000, "pic32cm_le", "PIC32CM5164LE00100", 512, false, 0x20},
    {0x20850001, "pic32cm_le", "PIC32CM5164LE00064", 512, false, 0x20},
    {0x20850002, "pic32cm_le", "PIC32CM5164LE00048", 512, false, 0x20},
    {0x20850004, "pic32cm_le", "PIC32CM2532LE00100", 256, false, 0x20},
    {0x20850005, "pic32cm_le", "PIC32CM2532LE00064", 256, false, 0x20},
    {0x20850006, "pic32cm_le", "PIC32CM2532LE00048", 256, false, 0x20},
    {0x20860000, "pic32cm_ls", "PIC32CM5164LS00100", 512, true, 0x20},
    {0x20860001, "pic32cm_ls", "PIC32CM5164LS00064", 512, true, 0x20},
    {0x20860002, "pic32cm_ls", "PIC32CM5164LS00048", 512, true, 0x20},
    {0x20860004, "pic32cm_ls", "PIC32CM2532LS00100", 256, true, 0x20},
    {0x20860005, "pic32cm_ls", "PIC32CM2532LS00064", 256, true, 0x20},
    {0x20860006, "pic32cm_ls", "PIC32CM2532LS00048", 256, true, 0x20},
    {0x20870000, "pic32cm_ls", "PIC32CM5164LS60100", 512, true, 0x20},
    {0x20870001, "pic32cm_ls", "PIC32CM5164LS60064", 512, true, 0x20},
    {0x20870002, "pic32cm_ls", "PIC32CM5164LS60048", 512, true, 0x20},
};

}  // namespace sim::datasheet
