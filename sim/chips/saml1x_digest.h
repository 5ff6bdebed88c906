// The two checks the SAM L10/L11 BootROM makes of the configuration rows at every start, kept
// apart from the programmer's own checksum code, so that a convention the programmer gets wrong
// shows as a row the virtual BootROM refuses rather than passing on both sides.
//
// The CRC is the DSU's CRC-32, which the BootROM uses for its row checks: the IEEE 802.3
// polynomial 0x04C11DB7 with the bits of each byte taken least significant first (the reflected
// form, 0xEDB88320), the register started at 0xFFFFFFFF and compared as it stands, with no final
// XOR (the DSU leaves the complement to software; the row's CRC word is the register's value).
// The hash is SHA-256 as FIPS 180-4 defines it, stored in the digest's standard byte order.
// Which bytes each check covers is the chip model's business (saml1x.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sim {

uint32_t bootrom_crc32(std::span<const uint8_t> data);
std::array<uint8_t, 32> bootrom_sha256(std::span<const uint8_t> data);

}  // namespace sim
