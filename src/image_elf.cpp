// The ELF reader: 32-bit little-endian files, their PT_LOAD segments placed at their physical
// addresses (p_paddr: the load address, where a section with separate load and run addresses
// lives in flash).
#include <cstring>

#include "console.h"
#include "image.h"

namespace {

// e_ident and the fields of the ELF32 header and program header that are read.
constexpr size_t EI_CLASS = 4, EI_DATA = 5;
constexpr uint8_t ELFCLASS32 = 1, ELFDATA2LSB = 1;
constexpr size_t ELF32_HEADER_SIZE = 52;
constexpr size_t E_PHOFF = 0x1C, E_PHENTSIZE = 0x2A, E_PHNUM = 0x2C;
constexpr size_t ELF32_PHDR_SIZE = 32;
constexpr size_t P_TYPE = 0, P_OFFSET = 4, P_PADDR = 12, P_FILESZ = 16;
constexpr uint32_t PT_LOAD = 1;

uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

void image_read_elf(const uint8_t *data, size_t size, image_t &image) {
  image.format = IMAGE_ELF;
  image.segments.clear();
  check(size >= EI_DATA + 1, "ELF file is truncated (%zu bytes)", size);
  if (data[EI_CLASS] != ELFCLASS32 || data[EI_DATA] != ELFDATA2LSB)
    error_exit("ELF file is not 32-bit little-endian (class %u, data encoding %u); only such files can be programmed",
               data[EI_CLASS], data[EI_DATA]);
  check(size >= ELF32_HEADER_SIZE, "ELF file is truncated (%zu bytes)", size);

  uint64_t phoff = le32(data + E_PHOFF);
  uint32_t phentsize = le16(data + E_PHENTSIZE);
  uint32_t phnum = le16(data + E_PHNUM);
  check(phnum == 0 || phentsize >= ELF32_PHDR_SIZE, "ELF program header entries of %u bytes are too short",
        phentsize);
  check(phoff + static_cast<uint64_t>(phnum) * phentsize <= size,
        "ELF program headers (%u at offset 0x%llx) lie beyond the end of the file", phnum,
        static_cast<unsigned long long>(phoff));

  for (uint32_t i = 0; i < phnum; i++) {
    const uint8_t *ph = data + phoff + static_cast<uint64_t>(i) * phentsize;
    uint32_t filesz = le32(ph + P_FILESZ);
    if (le32(ph + P_TYPE) != PT_LOAD || filesz == 0) continue;
    uint64_t offset = le32(ph + P_OFFSET);
    uint32_t paddr = le32(ph + P_PADDR);
    check(offset + filesz <= size, "ELF segment at 0x%08x (%u bytes) lies beyond the end of the file", paddr, filesz);
    check(static_cast<uint64_t>(paddr) + filesz <= 0x100000000ull,
          "ELF segment at 0x%08x (%u bytes) runs past the end of the address space", paddr, filesz);
    image.segments.push_back({paddr, std::vector<uint8_t>(data + offset, data + offset + filesz)});
  }
  image.file_segments = static_cast<int32_t>(image.segments.size());
  check(!image.segments.empty(), "ELF file has no loadable segment with data");
  image_settle(image, "ELF segments");
}
