// Where a run's virtual time goes: the bench's counters of a whole run at a slow clock over
// full 1 KB bulk packets.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

std::map<std::string, uint64_t> counters(const std::string &text) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) out[name] = value;
  return out;
}

// At 100 kHz each 256-byte read of the verification keeps the wire busy for about 30 ms; the
// exchange's limit must allow for it. Every microsecond of the run is the USB's, the wire's,
// a sleep's or a chip's that had to be waited for.
TEST(E2eBenchTime, ASlowClockRunAccountsForEveryMicrosecond) {
  e2e_bench bench("probe bulk packet=1024\nchip samd\nstats stats\n");
  bench.write("image.bin", e2e_image(4096));
  program_result_t r = bench.run({"-c", "100", "-t", "samd21", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);

  std::map<std::string, uint64_t> c = counters(bench.read("stats"));
  ASSERT_EQ(c.size(), 10u) << bench.read("stats");
  EXPECT_EQ(c["total_us"], c["usb_round_trip_us"] + c["wire_us"] + c["sleep_us"] + c["chip_stall_us"] +
                               c["read_timeout_us"]);
  EXPECT_EQ(c["usb_round_trip_us"], c["usb_exchanges"] * 250);
  // 16 rows read back, 65 transfers of 46 cycles each at 10 us a cycle, and the rest.
  EXPECT_GT(c["wire_us"], 16u * 65 * 46 * 10);
  EXPECT_GT(c["wait_retry_us"], 0u);  // the page writes stall the next row's writes
  EXPECT_LT(c["wait_retry_us"], c["wire_us"]);
  EXPECT_GE(c["chip_busy_us"], 260000u + 16 * (6000 + 2500 + 4 * 2500));  // chip erase, then per row
  EXPECT_EQ(c["read_timeout_us"], 0u);
}

}  // namespace
