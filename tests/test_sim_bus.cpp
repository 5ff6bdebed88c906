// The bench's memory bus and NOR flash cells.
#include <gtest/gtest.h>

#include "bus.h"

namespace {

TEST(SimBus, UnmappedAddressFaultsAndLaterMappingWins) {
  // Sixteen bytes end at 0x2000000F, so 0x20000010 is the first address with nothing mapped.
  std::vector<uint8_t> ram(16, 0);
  sim::memory_bus bus;
  bus.map_bytes(0x20000000, ram, true, "ram");
  uint32_t v = 0;
  EXPECT_EQ(bus.write(0x20000004, 4, 0x11223344), sim::bus_status::ok);
  // Storage is little-endian: 0x44 lies at offset 4 and 0x33 at offset 5.
  EXPECT_EQ(bus.read(0x20000005, 1, v), sim::bus_status::ok);
  EXPECT_EQ(v, 0x33u);
  EXPECT_EQ(bus.read(0x20000010, 4, v), sim::bus_status::fault);
  EXPECT_EQ(bus.read(0x2000000E, 4, v), sim::bus_status::fault);  // runs past the region

  // This region covers the RAM's first word and has no write handler, so a write there faults
  // instead of reaching the RAM below.
  bus.map(0x20000000, 4, [](uint32_t, int, uint32_t &value) { value = 0xCAFE; return sim::bus_status::ok; },
          nullptr);
  EXPECT_EQ(bus.read(0x20000000, 4, v), sim::bus_status::ok);
  EXPECT_EQ(v, 0xCAFEu);
  EXPECT_EQ(bus.write(0x20000000, 4, 1), sim::bus_status::fault);  // read-only region
}

TEST(SimBus, FlashBitsOnlyClearUntilErased) {
  sim::nor_flash flash(8);
  flash.program_le(0, 4, 0x0F0F0F0F);
  // Programming ANDs into the cells: only the byte at offset 1 changes, 0x0F & 0x00 = 0.
  flash.program_le(0, 4, 0xFFFF00FF);
  EXPECT_EQ(sim::load_le(flash.cells, 0, 4), 0x0F0F000Fu);
  EXPECT_FALSE(flash.is_erased(0, 4));
  EXPECT_TRUE(flash.is_erased(4, 4));
  flash.erase(0, 4);
  EXPECT_EQ(sim::load_le(flash.cells, 0, 4), 0xFFFFFFFFu);
}

}  // namespace
