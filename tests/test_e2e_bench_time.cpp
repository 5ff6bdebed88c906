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
  ASSERT_EQ(c.size(), 14u) << bench.read("stats");
  EXPECT_EQ(c["total_us"], c["usb_round_trip_us"] + c["wire_us"] + c["sleep_us"] + c["chip_stall_us"] +
                               c["read_timeout_us"] + c["host_us"]);
  EXPECT_EQ(c["host_us"], 0u);  // only the bench behind a real kernel follows the host's real time
  // Bulk pads nothing: the payload each way is every byte framed. One controller: its busy spans
  // do not overlap.
  EXPECT_EQ(c["usb_out_payload"] + c["usb_in_payload"], c["usb_bytes"]);
  EXPECT_GT(c["usb_in_payload"], 4096u);
  EXPECT_EQ(c["chip_busy_union_us"], c["chip_busy_us"]);
  EXPECT_EQ(c["usb_round_trip_us"], c["usb_exchanges"] * 250);
  // 16 rows read back, 65 transfers of 46 cycles each at 10 us a cycle, and the rest.
  EXPECT_GT(c["wire_us"], 16u * 65 * 46 * 10);
  EXPECT_GT(c["wait_retry_us"], 0u);  // the page writes stall the next row's writes
  EXPECT_LT(c["wait_retry_us"], c["wire_us"]);
  EXPECT_GE(c["chip_busy_us"], 260000u + 16 * (6000 + 2500 + 4 * 2500));  // chip erase, then per row
  // Only the open's look for answers left by an earlier run waited its limit: there were none.
  EXPECT_EQ(c["read_timeout_us"], 2000u);
}

// With four packets in flight the USB's round trips overlap the wire's work: the USB is counted
// for the waits the overlap leaves, and the causes still add up to the run's time, on both
// transports.
TEST(E2eBenchTime, PacketsInFlightStillAccountForEveryMicrosecond) {
  for (const char *probe : {"probe bulk packet=64 packets=4\n", "probe hid packet=64 packets=4\n"}) {
    SCOPED_TRACE(probe);
    e2e_bench bench(std::string(probe) + "chip samd\nstats stats\n");
    bench.write("image.bin", e2e_image(4096));
    program_result_t r = bench.run({"-t", "samd21", "-e", "-p", "-v", "-f", bench.path("image.bin")});
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, uint64_t> c = counters(bench.read("stats"));
    EXPECT_EQ(c["total_us"], c["usb_round_trip_us"] + c["wire_us"] + c["sleep_us"] + c["chip_stall_us"] +
                                 c["read_timeout_us"]);
    uint64_t round_trip = std::string(probe).find("bulk") != std::string::npos ? 250 : 2000;
    EXPECT_LT(c["usb_round_trip_us"], c["usb_exchanges"] * round_trip);
  }
}

}  // namespace
