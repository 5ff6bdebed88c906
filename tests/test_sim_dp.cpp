// The bench's SW-DP and MEM-AP, driven packet by packet over a linked-up wire.
#include <gtest/gtest.h>

#include <memory>

#include "chips/generic.h"
#include "sim_link.h"
#include "swd_wire.h"

using namespace sim_link;
using sim::swd_ack;

namespace {

constexpr uint32_t RAM = sim::generic_chip::RAM_BASE;
// The low bits give the access size (0, 1 and 2 for 8, 16 and 32 bits); 0x10 makes TAR advance by
// that size after an access.
constexpr uint32_t CSW_8 = 0xA3000010, CSW_16 = 0xA3000011, CSW_32 = 0xA3000012;

class SimDp : public ::testing::Test {
 protected:
  SimDp() : chip(sim::chip_params{{"ram_kb", "4"}}) {
    // The wire is given a pointer to the chip, so chip is declared before wire and is destroyed
    // after it. The link sequence has to precede power_up(), and AP accesses fault until debug
    // power is on.
    wire.add(&chip);
    dpv1_sequence(wire);
    EXPECT_TRUE(power_up(wire));
    // Neighbouring words differ, which exposes a read from the wrong address. The pattern repeats
    // every 256 bytes, so a test that compares words further apart has to store its own values.
    for (size_t i = 0; i < chip.ram.size(); i++) chip.ram[i] = static_cast<uint8_t>(i * 7 + 1);
  }

  swd_ack wr(uint8_t request, uint32_t value) { return write(wire, request, value); }
  // An AP read as a probe makes it: the posted read, then RDBUFF for its result.
  swd_ack ap_read(uint8_t request, uint32_t &value) {
    // The value of the first read belongs to an earlier AP read and is dropped. If that read is
    // refused, its ack is returned and value stays as the caller left it.
    uint32_t posted = 0;
    swd_ack ack = read(wire, request, posted);
    if (ack != swd_ack::ok) return ack;
    return read(wire, DP_READ_RDBUFF, value);
  }
  // A DP register read returns its own value directly, without the RDBUFF step, and still works
  // while the sticky error makes AP accesses fault.
  uint32_t ctrl_stat() {
    uint32_t v = 0;
    EXPECT_EQ(read(wire, DP_READ_CTRL_STAT, v), swd_ack::ok);
    return v;
  }
  uint32_t ram_word(uint32_t offset) { return sim::load_le(chip.ram, offset, 4); }

  sim::generic_chip chip;
  sim::swd_wire wire;
};

TEST_F(SimDp, ApReadsArePostedAndRdbuffHoldsTheLatest) {
  ASSERT_EQ(wr(AP_WRITE_CSW, CSW_32), swd_ack::ok);
  ASSERT_EQ(wr(AP_WRITE_TAR, RAM + 0x10), swd_ack::ok);
  uint32_t first = 0, second = 0, last = 0;
  ASSERT_EQ(read(wire, AP_READ_DRW, first), swd_ack::ok);  // previous AP read's result, not the memory
  // This read returns the word at 0x10, fetched by the read before it, and itself fetches 0x14,
  // which RDBUFF then delivers.
  ASSERT_EQ(read(wire, AP_READ_DRW, second), swd_ack::ok);
  ASSERT_EQ(read(wire, DP_READ_RDBUFF, last), swd_ack::ok);
  EXPECT_NE(first, ram_word(0x10));
  EXPECT_EQ(second, ram_word(0x10));
  EXPECT_EQ(last, ram_word(0x14));
  // RDBUFF does not start an access: reading it again gives the same word, TAR stays.
  uint32_t again = 0, tar = 0;
  ASSERT_EQ(read(wire, DP_READ_RDBUFF, again), swd_ack::ok);
  EXPECT_EQ(again, last);
  // Two DRW reads moved TAR from 0x10 to 0x18; a further step would mean that RDBUFF had started
  // an access.
  ASSERT_EQ(ap_read(AP_READ_TAR, tar), swd_ack::ok);
  EXPECT_EQ(tar, RAM + 0x18);
}

TEST_F(SimDp, NarrowAccessesUseTheByteLanesOfTar) {
  const struct {
    uint32_t csw;
    uint32_t offset;
    uint32_t lane_data;     // the DRW word as sent
    uint32_t stored_word;   // RAM word at offset & ~3 afterwards
  } writes[] = {
      {CSW_8, 0x103, 0xAB000000, 0xAB000000},
      {CSW_8, 0x101, 0x0000CD00, 0x0000CD00},
      {CSW_16, 0x102, 0x12340000, 0x12340000},
      {CSW_16, 0x100, 0x00005678, 0x00005678},
      {CSW_32, 0x100, 0x89ABCDEF, 0x89ABCDEF},
  };
  for (const auto &w : writes) {
    SCOPED_TRACE(w.offset);
    // The word starts at zero so that a byte written outside the selected lanes shows up in the
    // comparison.
    sim::store_le(chip.ram, 0x100, 4, 0);
    ASSERT_EQ(wr(AP_WRITE_CSW, w.csw), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_TAR, RAM + w.offset), swd_ack::ok);
    // Junk on the lanes the access does not use must not reach memory.
    const uint32_t lanes = w.csw == CSW_8 ? 0xFFu << (8 * (w.offset & 3))
                          : w.csw == CSW_16 ? 0xFFFFu << (8 * (w.offset & 2))
                                            : 0xFFFFFFFFu;
    // For the byte at 0x103 the lane mask is 0xFF000000, so 0xAB5A5A5A is sent and only 0xAB may
    // be stored.
    ASSERT_EQ(wr(AP_WRITE_DRW, w.lane_data | (0x5A5A5A5A & ~lanes)), swd_ack::ok);
    EXPECT_EQ(ram_word(0x100), w.stored_word);
  }

  sim::store_le(chip.ram, 0x200, 4, 0x44332211);
  const struct {
    uint32_t csw;
    uint32_t offset;
    uint32_t lanes;
    uint32_t value_on_lanes;
  } reads[] = {
      {CSW_8, 0x203, 0xFF000000, 0x44000000},
      {CSW_8, 0x201, 0x0000FF00, 0x00002200},
      {CSW_16, 0x202, 0xFFFF0000, 0x44330000},
      {CSW_32, 0x200, 0xFFFFFFFF, 0x44332211},
  };
  for (const auto &r : reads) {
    SCOPED_TRACE(r.offset);
    // Read data stays on the lane of its address: the byte at 0x203 is 0x44 and arrives in bits 31
    // to 24, not in the low byte.
    ASSERT_EQ(wr(AP_WRITE_CSW, r.csw), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_TAR, RAM + r.offset), swd_ack::ok);
    uint32_t v = 0;
    ASSERT_EQ(ap_read(AP_READ_DRW, v), swd_ack::ok);
    EXPECT_EQ(v & r.lanes, r.value_on_lanes);
    EXPECT_EQ(v & ~r.lanes, sim::AP_JUNK_LANES & ~r.lanes) << "unused lanes carry junk, not zeros";
  }
}

TEST_F(SimDp, AutoIncrementBySizeWrapsInsideTheKilobyte) {
  const struct {
    uint32_t csw;
    uint32_t start;
    uint32_t after_two;
  } cases[] = {
      {CSW_32, RAM + 0x3FC, RAM + 0x004},
      {CSW_16, RAM + 0x3FE, RAM + 0x002},
      {CSW_8, RAM + 0x7FF, RAM + 0x401},
      {CSW_32, RAM + 0x100, RAM + 0x108},
      {0xA3000002, RAM + 0x100, RAM + 0x100},  // increment off
  };
  // With this fixture's core only the low ten bits of TAR count. A byte access at 0x7FF is
  // followed by 0x400, and the second one leaves 0x401; a word at 0x3FC is followed by 0x000, then
  // 0x004.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_EQ(wr(AP_WRITE_CSW, c.csw), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_TAR, c.start), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_DRW, 0), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_DRW, 0), swd_ack::ok);
    uint32_t tar = 0;
    ASSERT_EQ(ap_read(AP_READ_TAR, tar), swd_ack::ok);
    EXPECT_EQ(tar, c.after_two);
  }
  // The second word after 0x3FC lands at the start of the same kilobyte, not at 0x400.
  sim::store_le(chip.ram, 0x400, 4, 0);
  ASSERT_EQ(wr(AP_WRITE_CSW, CSW_32), swd_ack::ok);
  ASSERT_EQ(wr(AP_WRITE_TAR, RAM + 0x3FC), swd_ack::ok);
  ASSERT_EQ(wr(AP_WRITE_DRW, 0x11111111), swd_ack::ok);
  ASSERT_EQ(wr(AP_WRITE_DRW, 0x22222222), swd_ack::ok);
  EXPECT_EQ(ram_word(0x3FC), 0x11111111u);
  EXPECT_EQ(ram_word(0x000), 0x22222222u);
  EXPECT_EQ(ram_word(0x400), 0u);
}

TEST_F(SimDp, FaultIsStickyUntilAbortClearsIt) {
  const struct {
    const char *what;
    uint32_t csw;
    uint32_t tar;
    uint8_t request;
  } faults[] = {
      {"unmapped read", CSW_32, 0x30000000, AP_READ_DRW},
      {"unmapped write", CSW_32, 0x30000000, AP_WRITE_DRW},
      {"past the end of RAM", CSW_32, RAM + 0x1000, AP_READ_DRW},
      {"16-bit at an odd address", CSW_16, RAM + 0x101, AP_READ_DRW},
      {"32-bit at a half-word address", CSW_32, RAM + 0x102, AP_WRITE_DRW},
  };
  for (const auto &f : faults) {
    SCOPED_TRACE(f.what);
    // The misaligned accesses fall inside the word at 0x100, so comparing it shows whether a
    // refused write still changed a part of it.
    const uint32_t before = ram_word(0x100);
    ASSERT_EQ(wr(AP_WRITE_CSW, f.csw), swd_ack::ok);
    ASSERT_EQ(wr(AP_WRITE_TAR, f.tar), swd_ack::ok);
    // The variable is the data of the write rows and the destination of the read rows. All ones
    // differ from the fill pattern, so a write that got through would be noticed.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(wire.transfer(f.request, v), swd_ack::fault);
    EXPECT_EQ(ram_word(0x100), before);
    EXPECT_NE(ctrl_stat() & sim::CTRL_STICKYERR, 0u);

    // Every AP access now faults, even a harmless one; DP accesses still work.
    EXPECT_EQ(wr(AP_WRITE_TAR, RAM), swd_ack::fault);
    EXPECT_EQ(read(wire, AP_READ_CSW, v), swd_ack::fault);
    // STKERRCLR is bit 2, and 0x1A sets bits 1, 3 and 4 only, so the AP must go on faulting until
    // 0x04 is written.
    EXPECT_EQ(wr(DP_WRITE_ABORT, 0x1A), swd_ack::ok);  // everything but STKERRCLR
    EXPECT_EQ(wr(AP_WRITE_TAR, RAM), swd_ack::fault);
    EXPECT_EQ(wr(DP_WRITE_ABORT, 0x04), swd_ack::ok);
    EXPECT_EQ(ctrl_stat() & sim::CTRL_STICKYERR, 0u);
    EXPECT_EQ(wr(AP_WRITE_TAR, RAM), swd_ack::ok);
  }
}

TEST_F(SimDp, ApNeedsDebugPowerAndOnlyApZeroExists) {
  uint32_t v = 0;
  ASSERT_EQ(wr(DP_WRITE_SELECT, 0x000000F0), swd_ack::ok);
  ASSERT_EQ(ap_read(0x0F, v), swd_ack::ok);  // bank 0xF, register 0xC: IDR
  EXPECT_EQ(v, chip.dp.ap_idr);
  EXPECT_EQ((v >> 13) & 0xF, 0x8u) << "class: MEM-AP";

  // The top byte selects AP 1. The SELECT write itself succeeds; the fault comes with the first
  // access to that AP.
  ASSERT_EQ(wr(DP_WRITE_SELECT, 0x01000000), swd_ack::ok);
  EXPECT_EQ(read(wire, AP_READ_CSW, v), swd_ack::fault);
  // The sticky error must be cleared here, or the later check without power would see a fault left
  // over from AP 1.
  ASSERT_EQ(wr(DP_WRITE_ABORT, 0x1E), swd_ack::ok);
  ASSERT_EQ(wr(DP_WRITE_SELECT, 0), swd_ack::ok);

  ASSERT_EQ(wr(DP_WRITE_CTRL_STAT, 0x00000F00), swd_ack::ok);  // power requests dropped
  EXPECT_EQ(ctrl_stat() & 0xF0000000u, 0u);
  EXPECT_EQ(wr(AP_WRITE_CSW, CSW_32), swd_ack::fault);
  ASSERT_EQ(wr(DP_WRITE_ABORT, 0x1E), swd_ack::ok);
  ASSERT_EQ(wr(DP_WRITE_CTRL_STAT, 0x50000F00), swd_ack::ok);
  // Writing 0x5 in the top digit sets the two power requests; the acknowledge bits beside them
  // turn it into 0xF.
  EXPECT_EQ(ctrl_stat() & 0xF0000000u, 0xF0000000u);
  EXPECT_EQ(wr(AP_WRITE_CSW, CSW_32), swd_ack::ok);
}

TEST_F(SimDp, BusWaitIsAnsweredWithoutPerformingTheAccess) {
  int stalls = 2;
  uint32_t reg = 0x0BADF00D;
  int writes = 0;
  // Both handlers capture locals of this test by reference and draw on the same stall count, so
  // the region must not be accessed once the test body has returned.
  chip.bus.map(
      0x40000000, 4,
      [&](uint32_t, int, uint32_t &value) {
        // The comma expression uses up one stall and then returns wait; value is left untouched.
        if (stalls > 0) return stalls--, sim::bus_status::wait;
        value = reg;
        return sim::bus_status::ok;
      },
      [&](uint32_t, int, uint32_t value) {
        if (stalls > 0) return stalls--, sim::bus_status::wait;
        reg = value;
        writes++;
        return sim::bus_status::ok;
      });
  ASSERT_EQ(wr(AP_WRITE_CSW, CSW_32), swd_ack::ok);
  ASSERT_EQ(wr(AP_WRITE_TAR, 0x40000000), swd_ack::ok);
  EXPECT_EQ(wr(AP_WRITE_DRW, 0x12345678), swd_ack::wait);
  EXPECT_EQ(wr(AP_WRITE_DRW, 0x12345678), swd_ack::wait);
  EXPECT_EQ(writes, 0);
  uint32_t tar = 0;
  // TAR has to be checked before the write that succeeds, since that one advances it. Reading TAR
  // stays inside the AP and does not call the handlers.
  ASSERT_EQ(ap_read(AP_READ_TAR, tar), swd_ack::ok);
  EXPECT_EQ(tar, 0x40000000u) << "a refused access does not move TAR";
  EXPECT_EQ(wr(AP_WRITE_DRW, 0x12345678), swd_ack::ok);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reg, 0x12345678u);
  EXPECT_EQ(ctrl_stat() & sim::CTRL_STICKYERR, 0u) << "WAIT is not an error";
}

}  // namespace
