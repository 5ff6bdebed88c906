// Small ELF and Intel HEX files made the way toolchains make them, for the image readers' tests
// and the end-to-end runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace image_fixture {

struct elf_segment {
  uint32_t type;  // 1: PT_LOAD
  uint32_t vaddr;
  uint32_t paddr;
  std::vector<uint8_t> data;
  uint32_t memsz_extra = 0;  // bss beyond the file's bytes
};

inline void put16(std::string &s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string &s, size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// An ELF32 little-endian ARM executable: the header, the program headers, then each segment's
// bytes. ident_class and ident_data change the class and byte order bytes.
inline std::string elf(const std::vector<elf_segment> &segments, uint8_t ident_class = 1, uint8_t ident_data = 1) {
  const size_t header = 52, phent = 32;
  std::string s(header + phent * segments.size(), '\0');
  s[0] = 0x7F;
  s[1] = 'E';
  s[2] = 'L';
  s[3] = 'F';
  s[4] = static_cast<char>(ident_class);
  s[5] = static_cast<char>(ident_data);
  s[6] = 1;
  put16(s, 0x10, 2);     // ET_EXEC
  put16(s, 0x12, 40);    // EM_ARM
  put32(s, 0x14, 1);
  put32(s, 0x1C, header);  // e_phoff
  put16(s, 0x28, header);
  put16(s, 0x2A, phent);
  put16(s, 0x2C, static_cast<uint32_t>(segments.size()));
  for (size_t i = 0; i < segments.size(); i++) {
    const elf_segment &g = segments[i];
    size_t ph = header + phent * i;
    put32(s, ph + 0, g.type);
    put32(s, ph + 4, static_cast<uint32_t>(s.size()));
    put32(s, ph + 8, g.vaddr);
    put32(s, ph + 12, g.paddr);
    put32(s, ph + 16, static_cast<uint32_t>(g.data.size()));
    put32(s, ph + 20, static_cast<uint32_t>(g.data.size()) + g.memsz_extra);
    s.append(g.data.begin(), g.data.end());
  }
  return s;
}

// One Intel HEX record line (with its checksum unless one is given).
inline std::string hex_record(uint8_t type, uint32_t offset, const std::vector<uint8_t> &data, int checksum = -1) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(checksum >= 0 ? static_cast<uint8_t>(checksum) : static_cast<uint8_t>(-sum));
  std::string line = ":";
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof(two), "%02X", b);
    line += two;
  }
  return line + "\n";
}

// A HEX file of the bytes at address, in records of 16 bytes, with an extended linear address
// record wherever the upper 16 bits change, as objcopy writes it.
inline std::string hex_file(uint32_t address, const std::vector<uint8_t> &data, bool end_record = true) {
  std::string s;
  uint32_t upper = 0xFFFFFFFF;
  size_t i = 0;
  while (i < data.size()) {
    uint32_t a = address + static_cast<uint32_t>(i);
    if (a >> 16 != upper) {
      upper = a >> 16;
      s += hex_record(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    }
    // At most 16 bytes, and a record stops at the end of its 64 KB segment.
    size_t n = std::min<size_t>({16, data.size() - i, 0x10000 - (a & 0xFFFF)});
    auto from = data.begin() + static_cast<std::ptrdiff_t>(i);
    s += hex_record(0, a & 0xFFFF, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)));
    i += n;
  }
  if (end_record) s += hex_record(1, 0, {});
  return s;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

}  // namespace image_fixture
