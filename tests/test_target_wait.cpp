// The bounded status wait, against a bench probe whose DAP_Transfer answers are scripted: every
// read of the memory AP's DRW returns the next status of the script and takes a chosen time.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "bench_fixture.h"
#include "run_program.h"
#include "sim_time.h"
#include "target_wait.h"

namespace {

constexpr uint8_t DAP_TRANSFER = 0x05;
constexpr uint8_t REQ_RNW = 0x02;
constexpr uint8_t REQ_AP_WRITE_CSW = 0x01;
constexpr uint8_t REQ_AP_WRITE_TAR = 0x05;
constexpr uint8_t REQ_AP_READ_DRW = 0x0F;
constexpr uint8_t ACK_OK = 1;

// A chip register whose reads follow a script (the last entry repeats), each read taking read_us
// of virtual time.
struct scripted_register {
  std::vector<uint32_t> statuses;
  uint64_t read_us = 0;
  bool log_reads = false;  // print "[read n]" on the standard error for every read

  int reads = 0;
  uint32_t tar = 0;
  uint32_t csw = 0;

  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t> &req) {
    if (req.empty() || req[0] != DAP_TRANSFER) return std::nullopt;
    std::vector<uint8_t> out = {DAP_TRANSFER, req[2], ACK_OK};
    size_t pos = 3;
    for (int i = 0; i < req[2]; i++) {
      uint8_t r = req[pos++];
      if (r & REQ_RNW) {
        EXPECT_EQ(r, REQ_AP_READ_DRW);
        uint32_t v = statuses[std::min(static_cast<size_t>(reads), statuses.size() - 1)];
        reads++;
        if (log_reads) fprintf(stderr, "[read %d]\n", reads);
        for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
        sim::advance_us(read_us);
      } else {
        if (r == REQ_AP_WRITE_CSW) csw = le32(&req[pos]);
        if (r == REQ_AP_WRITE_TAR) tar = le32(&req[pos]);
        pos += 4;
      }
    }
    return out;
  }
};

class TargetWait : public bench_test {
 protected:
  void SetUp() override {
    sim::probe_config c = config();
    c.latency_us = 1;
    sim::probe &p = open_probe(c);
    p.intercept = [this](const std::vector<uint8_t> &req) { return reg.answer(req); };
  }

  scripted_register reg;
};

constexpr uint32_t FLASH_SR = 0x40022010;
constexpr uint32_t BSY = 1u << 16;

TEST_F(TargetWait, ReturnsTheFirstValueThatMatches) {
  reg.statuses = {BSY | 1, BSY, 0x80, 0x00};
  EXPECT_EQ(target_wait(FLASH_SR, 4, BSY | 0x80, 0x80, 100, "erase"), 0x80u);
  EXPECT_EQ(reg.reads, 3);
  EXPECT_EQ(reg.tar, FLASH_SR);
}

TEST_F(TargetWait, ReadsWithTheGivenWidth) {
  struct width_case {
    int width;
    uint32_t addr;
    uint32_t word;  // what the AP returns for the whole word
    uint32_t csw_size;
    uint32_t value;
  };
  const width_case cases[] = {
      {1, 0x40022011, 0x0000AB00, 0, 0xAB},
      {2, 0x40022012, 0xCDEF0000, 1, 0xCDEF},
      {4, 0x40022010, 0x12345678, 2, 0x12345678},
  };
  for (const width_case &c : cases) {
    SCOPED_TRACE(c.width);
    reg.statuses = {c.word};
    EXPECT_EQ(target_wait(c.addr, c.width, 0xFFFFFFFF, c.value, 10, "read"), c.value);
    EXPECT_EQ(reg.csw & 7, c.csw_size);
  }
}

// Each read takes 4 ms: with a limit of 10 ms the reads start at 0, 4, 8 and 12 ms, and the one
// at 12 ms is the last.
TEST_F(TargetWait, ReadsOnceMoreAfterTheLimitBeforeFailing) {
  reg.read_us = 4000;
  reg.statuses = {BSY, BSY, BSY, 0};
  EXPECT_EQ(target_wait(FLASH_SR, 4, BSY, 0, 10, "erase"), 0u);
  EXPECT_EQ(reg.reads, 4);

  reg.reads = 0;
  reg.log_reads = true;
  reg.statuses = {BSY, BSY, BSY, BSY | 5, 0};
  EXPECT_EQ(child_transcript([] { target_wait(FLASH_SR, 4, BSY, 0, 10, "flash erase"); }, 1),
            "[read 1]\n[read 2]\n[read 3]\n[read 4]\n"
            "Error: flash erase did not complete in 10 ms (last status 0x00010005)\n");
}

TEST_F(TargetWait, ReadsOnceWithoutTime) {
  reg.read_us = 4000;
  reg.statuses = {0x2};
  EXPECT_EQ(target_wait(FLASH_SR, 4, 0x2, 0x2, 0, "programming"), 0x2u);

  reg.reads = 0;
  reg.log_reads = true;
  reg.statuses = {0x1, 0x2};
  EXPECT_EQ(child_transcript([] { target_wait(FLASH_SR, 4, 0x2, 0x2, 0, "programming"); }, 1),
            "[read 1]\nError: programming did not complete in 0 ms (last status 0x00000001)\n");
}

// A poll that is no register read (a JTAG status scan, an SPI exchange): the deadline alone bounds
// it. Each poll takes 3 ms here; the status that settles on the poll made after the limit passed
// is still seen, one poll later the wait fails naming the last status.
TEST(TargetDeadline, BoundsAPollOfAnyKind) {
  struct row {
    int busy_polls;  // polls answering busy before the status settles
    int exit_code;
    const char *out;
  };
  const row rows[] = {
      {0, 0, "polls 1\n"},
      {4, 0, "polls 5\n"},  // polls at 0, 3, 6, 9 ms busy; the one at 12 ms sees it done
      {5, 1, "Error: JTAG status scan did not complete in 10 ms (last status 0x00000005)\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.busy_polls);
    EXPECT_EQ(child_transcript(
                  [&r] {
                    sim::reset_time();
                    int polls = 0;
                    target_deadline_t d = target_deadline_start(10, "JTAG status scan");
                    for (;;) {
                      bool late = target_deadline_passed(d);
                      sim::advance_us(3000);
                      uint32_t status = polls++ < r.busy_polls ? 5u : 0u;
                      if (status == 0) break;
                      if (late) target_deadline_fail(d, status);
                    }
                    printf("polls %d\n", polls);
                  },
                  r.exit_code),
              r.out);
  }
}

}  // namespace
