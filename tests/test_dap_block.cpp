// Block transfers: how a range is cut into byte and word accesses, and ranges round-tripped
// through the bench's MEM-AP at unaligned addresses and across 1 KB blocks.
#include <numeric>

#include "bench_fixture.h"

namespace {

class DapBlock : public bench_test {
 protected:
  sim::probe &open_chip(int packet_size = 64) {
    sim::probe &p = open_probe(config(packet_size));
    attach_ram_chip(p);
    dap_connect(1);
    dap_reset_link();
    dap_read_word(RAM_BASE + 0xF00);  // TAR is now expected at RAM_BASE + 0xF04
    p.transcript.clear();
    return p;
  }
};

struct split_case {
  const char *name;
  uint32_t offset;
  int size;
  std::vector<transfer_t> reads;  // the DRW accesses as (CSW width code, address)
};

// The accesses of a range, read as the CSW and TAR writes that precede them.
TEST_F(DapBlock, RangesSplitIntoByteHeadWordBodyByteTail) {
    const split_case cases[] = {
      {"7 bytes at 0x101", 0x101, 7,
       {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x101}, {AP_R_DRW, 0}, {AP_R_DRW, 0}, {AP_R_DRW, 0},
        {AP_W_CSW, 0xA3000012}, {AP_R_DRW, 0}}},
      {"6 bytes at 0x100", 0x100, 6,
       {{AP_W_CSW, 0xA3000012}, {AP_W_TAR, RAM_BASE + 0x100}, {AP_R_DRW, 0},
        {AP_W_CSW, 0xA3000010}, {AP_R_DRW, 0}, {AP_R_DRW, 0}}},
      {"1 byte at 0x103", 0x103, 1, {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x103}, {AP_R_DRW, 0}}},
      {"2 bytes at 0x101: head only", 0x101, 2,
       {{AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x101}, {AP_R_DRW, 0}, {AP_R_DRW, 0}}},
  };
  for (const split_case &c : cases) {
    sim::probe &p = open_chip();
    fill_ram_pattern();
    p.transcript.clear();
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof(buf));
    dap_read_block(RAM_BASE + c.offset, buf, c.size);
    EXPECT_EQ(transfers_of(p), c.reads) << c.name;
    for (int i = 0; i < c.size; i++) EXPECT_EQ(buf[i], static_cast<uint8_t>(c.offset + i)) << c.name << " " << i;
    EXPECT_EQ(buf[c.size], 0xEE) << c.name;
  }
}

TEST_F(DapBlock, WriteCarriesBufferBytesAsLittleEndianWords) {
  sim::probe &p = open_chip();
  const uint8_t data[] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  dap_write_block(RAM_BASE + 0x102, data, 6);
  EXPECT_EQ(transfers_of(p), (std::vector<transfer_t>{
                                 {AP_W_CSW, 0xA3000010}, {AP_W_TAR, RAM_BASE + 0x102}, {AP_W_DRW, 0x00B00000},
                                 {AP_W_DRW, 0xB1000000}, {AP_W_CSW, 0xA3000012}, {AP_W_DRW, 0xB5B4B3B2}}));
}

TEST_F(DapBlock, AlignedPageIsWordsOnlyWithOneCswAndOneTar) {
  sim::probe &p = open_chip();
  uint8_t page[256];
  std::iota(page, page + 256, 0);
  dap_write_block(RAM_BASE + 0x200, page, 256);
  std::vector<transfer_t> t = transfers_of(p);
  ASSERT_EQ(t.size(), 66u);
  EXPECT_EQ(t[0], (transfer_t{AP_W_CSW, 0xA3000012}));
  EXPECT_EQ(t[1], (transfer_t{AP_W_TAR, RAM_BASE + 0x200}));
  for (int i = 0; i < 64; i++) EXPECT_EQ(t[2 + i], (transfer_t{AP_W_DRW, le32(page + 4 * i)})) << i;
}

TEST_F(DapBlock, SizeZeroSendsNothing) {
  sim::probe &p = open_chip();
  uint8_t buf[1] = {0x42};
  dap_read_block(RAM_BASE, buf, 0);
  dap_write_block(RAM_BASE, buf, 0);
  EXPECT_TRUE(p.transcript.empty());
  EXPECT_EQ(buf[0], 0x42);
}

// The bench's MEM-AP wraps TAR inside its 1 KB block, as real ones may: a range that crossed a
// block without a fresh TAR write would land at the start of the block it began in.
TEST_F(DapBlock, UnalignedRangesRoundTripAcrossKilobyteBlocks) {
  struct range_case {
    int packet_size;
    uint32_t offset;
    int size;
  };
  const range_case cases[] = {
      {64, 0x3FD, 9},        // head of 3 bytes ending at the boundary
      {64, 0x3F1, 2100},     // crosses two boundaries, unaligned both ends
      {512, 0x7FE, 1027},
      {1024, 0x001, 3070},
  };
  for (const range_case &c : cases) {
    open_chip(c.packet_size);
    clear_ram();
    std::vector<uint8_t> out(c.size), in(c.size + 1, 0xEE);
    for (int i = 0; i < c.size; i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    dap_write_block(RAM_BASE + c.offset, out.data(), c.size);
    dap_read_block(RAM_BASE + c.offset, in.data(), c.size);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << c.offset;
    EXPECT_EQ(in[c.size], 0xEE);
    // Nothing outside the range was touched.
    EXPECT_EQ(ram_byte(RAM_BASE + c.offset - 1), 0x00) << c.offset;
    EXPECT_EQ(ram_byte(RAM_BASE + c.offset + c.size), 0x00) << c.offset;
    for (int i = 0; i < c.size; i++) ASSERT_EQ(ram_byte(RAM_BASE + c.offset + i), out[i]) << c.offset << "+" << i;
  }
}

TEST_F(DapBlock, TwoKilobyteReadWritesTarAtEachBlock) {
  sim::probe &p = open_chip(1024);
  std::vector<uint8_t> buf(2048);
  dap_read_block(RAM_BASE + 0x800, buf.data(), 2048);
  std::vector<uint32_t> tar;
  for (const transfer_t &t : transfers_of(p))
    if (t.request == AP_W_TAR) tar.push_back(t.data);
  EXPECT_EQ(tar, (std::vector<uint32_t>{RAM_BASE + 0x800, RAM_BASE + 0xC00}));
}

TEST_F(DapBlock, FaultInTheMiddleEndsTheRun) {
  open_chip();
  std::vector<uint8_t> buf(64);
  EXPECT_EXIT(dap_read_block(HOLE_BASE - 32, buf.data(), 64), ::testing::ExitedWithCode(1),
              "^Error: invalid response during transfer \\(count = [0-9]+/[0-9]+, status = 4\\)\n$");
}

}  // namespace
