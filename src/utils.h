// Checksums carried by configuration rows.
#pragma once

#include <cstdint>

uint32_t crc32(const uint8_t *data, int32_t size);
void sha256(const uint8_t *data, int32_t size, uint8_t *hash);
