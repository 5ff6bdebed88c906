// CRC-32 (reflected polynomial 0xEDB88320, initial register 0xFFFFFFFF, no final XOR) and
// SHA-256 (FIPS 180-4), used to recompute the check fields of configuration rows.
#include "utils.h"

#include <array>
#include <cstring>

#include "console.h"

namespace {

// Entry n is the CRC register after shifting the byte n through it, least significant bit first.
constexpr std::array<uint32_t, 256> make_crc32_tab() {
  std::array<uint32_t, 256> tab{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    // Eight steps take one byte through the register. For n = 128 seven plain shifts bring the set
    // bit down to 1 and the eighth applies the polynomial, so entry 128 is 0xEDB88320.
    for (int bit = 0; bit < 8; bit++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tab[n] = c;
  }
  return tab;
}

constexpr std::array<uint32_t, 256> crc32_tab = make_crc32_tab();

// The SHA-256 round constants.
constexpr std::array<uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The SHA-256 initial hash value H(0).
constexpr std::array<uint32_t, 8> H0 = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr int SHA256_BLOCK_SIZE = 64;
constexpr int SHA256_LENGTH_OFFSET = SHA256_BLOCK_SIZE - 8;  // the bit count fills the last 8 bytes

// n must stay within 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t get_be32(const uint8_t *p) {
  // The casts come before the shifts because a uint8_t promotes to signed int, where 0x80 << 24
  // does not fit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The compression function: one 64-byte block into the eight-word state.
void sha256_process(uint32_t state[8], const uint8_t block[SHA256_BLOCK_SIZE]) {
  uint32_t w[64];
  for (int t = 0; t < 16; t++) w[t] = get_be32(block + 4 * t);
  // Each word needs those 2, 7, 15 and 16 places back, so t must ascend. The sums wrap modulo
  // 2^32, as the algorithm requires.
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The moves run from h down to a so that each takes its neighbour's old value; e must read d
    // before d is replaced.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

// A size of zero or less returns the initial 0xFFFFFFFF without touching data.
uint32_t crc32(const uint8_t *data, int32_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int32_t i = 0; i < size; i++) crc = (crc >> 8) ^ crc32_tab[(crc ^ data[i]) & 0xFF];
  return crc;
}

// Writes 32 bytes to hash. With size 0 data is not read, and a single padding block is processed.
void sha256(const uint8_t *data, int32_t size, uint8_t *hash) {
  ALWAYS_ASSERT(size >= 0);

  uint32_t state[8];
  for (int i = 0; i < 8; i++) state[i] = H0[i];

  // Rounds down to full blocks: size 150 gives whole = 128 and rest = 22.
  int32_t whole = size / SHA256_BLOCK_SIZE * SHA256_BLOCK_SIZE;
  for (int32_t pos = 0; pos < whole; pos += SHA256_BLOCK_SIZE) sha256_process(state, data + pos);

  uint8_t block[SHA256_BLOCK_SIZE] = {};
  int32_t rest = size - whole;
  if (rest > 0) memcpy(block, data + whole, static_cast<size_t>(rest));
  // rest is at most 63, so the marker byte fits in the block.
  block[rest] = 0x80;
  // With rest = 55 the marker sits at 55 and the length still fits from 56; with rest = 56 it does
  // not, so this block goes out and the length follows in a zeroed one.
  if (rest >= SHA256_LENGTH_OFFSET) {
    sha256_process(state, block);
    memset(block, 0, sizeof(block));
  }

  // Widened before multiplying, as sizes from 2^28 bytes would overflow 32-bit signed arithmetic.
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; i++) block[SHA256_LENGTH_OFFSET + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_process(state, block);

  for (int i = 0; i < 8; i++) put_be32(hash + 4 * i, state[i]);
}
