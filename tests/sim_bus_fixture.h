// Accesses on a virtual chip's memory bus that must succeed, for tests of the chip models on
// their own: a refused access fails the test and names its address.
#pragma once

#include <cstdint>
#include <ios>

#include <gtest/gtest.h>

#include "bus.h"
#include "chip.h"
#include "sim_time.h"

inline uint32_t bus_read_ok(const sim::memory_bus &bus, uint32_t addr, int size = 4) {
  uint32_t value = 0;
  EXPECT_EQ(bus.read(addr, size, value), sim::bus_status::ok) << std::hex << addr;
  return value;
}

inline void bus_write_ok(const sim::memory_bus &bus, uint32_t addr, int size, uint32_t value) {
  EXPECT_EQ(bus.write(addr, size, value), sim::bus_status::ok) << std::hex << addr;
}

// A test of a chip model on its own bus, virtual time starting at 0: rd and wr are accesses of
// size bytes that must succeed.
class chip_bus_test : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_time(); }

  static uint32_t rd(sim::chip &c, uint32_t addr, int size = 4) { return bus_read_ok(c.bus, addr, size); }
  static void wr(sim::chip &c, uint32_t addr, int size, uint32_t value) { bus_write_ok(c.bus, addr, size, value); }
};
