// 32-bit little-endian words in byte buffers (fuse sections, image data), as the chips store them.
#pragma once

#include <cstdint>

inline uint32_t le32_get(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void le32_put(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
