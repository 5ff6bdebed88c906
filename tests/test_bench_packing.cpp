// The benchmark's own reckoning of DAP_Transfer packets, from the packing rules: per packet, the
// transfers (CSW and TAR writes and DRW accesses) it carries. The benchmark holds the engine to
// these numbers, so they are worked out here by hand from the limits of a packet.
#include <gtest/gtest.h>

#include "packing.h"

namespace {

std::vector<uint32_t> repeat(uint32_t value, size_t n) { return std::vector<uint32_t>(n, value); }

std::vector<uint32_t> concat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BenchPacking, PacketsFillToTheFirstLimitThatBinds) {
  struct packing_case {
    const char *name;
    uint32_t addr;
    uint32_t size;
    bool write;
    int packet_size;
    std::vector<uint32_t> packets;
  };
  const packing_case cases[] = {
      // The answer binds: 2 + 4 x 15 = 62 bytes. CSW and TAR ride in the first packet; 256
      // reads are 15 there, 16 packets of 15, and one.
      {"1 KB read, 64-byte packets", 0x20000400, 1024, false, 64, concat({{17}, repeat(15, 16), {1}})},
      // The request binds: 3 + 5 + 5 + 10 x 5 = 63 bytes, then 3 + 12 x 5 = 63. 64 writes are
      // 10, 4 x 12 and 6.
      {"256-byte write, 64-byte packets", 0x20000200, 256, true, 64, concat({{12}, repeat(12, 4), {6}})},
      // The 255-transfer count binds: CSW, TAR and 253 reads; then 3 reads, the TAR of the
      // second kilobyte and 251 reads; then the last 5.
      {"2 KB read, 1024-byte packets", 0x20000800, 2048, false, 1024, {255, 255, 5}},
      // 512-byte packets: 127 reads fill an answer (2 + 4 x 127 = 510).
      {"1 KB read, 512-byte packets", 0x20000000, 1024, false, 512, {129, 127, 2}},
      // Byte head (CSW for bytes, TAR), the word body (CSW for words), byte tail (CSW again).
      {"7 bytes at an odd address", 0x20000101, 7, false, 64, {7}},
      {"6 bytes from 0x...102, write", 0x20000102, 6, true, 64, {6}},
      {"nothing", 0x20000000, 0, true, 64, {}},
  };
  for (const packing_case &c : cases) {
    bench::packing_t p = bench::pack_block(c.addr, c.size, c.write, c.packet_size, 0);
    EXPECT_EQ(p.packets, c.packets) << c.name;
  }
}

TEST(BenchPacking, TarIsLeftOutWhereTheExpectedAddressAlreadyPoints) {
  // A block continuing where the last one ended, away from a 1 KB boundary, needs no TAR write.
  bench::packing_t first = bench::pack_block(0x20000100, 16, false, 64, 0);
  EXPECT_EQ(first.next_tar, 0x20000110u);
  EXPECT_EQ(first.packets, std::vector<uint32_t>{6});  // CSW, TAR, 4 reads
  bench::packing_t next = bench::pack_block(0x20000110, 16, false, 64, first.next_tar);
  EXPECT_EQ(next.packets, std::vector<uint32_t>{5});   // CSW, 4 reads
  EXPECT_EQ(next.next_tar, 0x20000120u);
}

}  // namespace
