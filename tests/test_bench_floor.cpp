// The benchmark's floor: the chip's busy time with controllers at work together counted once,
// the link's own limit from the USB 2.0 rates, and the self-check that no job comes out below
// the floor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "families.h"
#include "floor.h"
#include "jobs.h"
#include "sim_time.h"
#include "usb_link.h"

namespace {

constexpr uint32_t CLOCK_HZ = 16000000;

class BenchFloor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vorn_floor_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::vector<bench::job_t> run(const char *target, bench::link_t link, uint32_t bytes) {
    for (const bench::family_t &f : bench::families())
      if (std::string(f.target) == target) return bench::run_family(f, link, bytes, CLOCK_HZ, dir_);
    ADD_FAILURE() << "no family " << target;
    return {};
  }
  std::string dir_;
};

// The SAM3X's chip erase runs its two EEFC banks at once: the job takes about one bank's erase,
// half the sum of the two. The floor counts them once and the job stays above it; a floor that
// added them up would put the job below, and the self-check says so.
TEST_F(BenchFloor, TwoBanksErasingAtOnceCountOnceAndAWrongFloorFailsTheCheck) {
  std::vector<bench::job_t> jobs = run("sam3x", {true, 512, 4}, 4096);
  ASSERT_FALSE(jobs.empty());
  const bench::job_t &erase = jobs.front();
  ASSERT_EQ(erase.op, bench::operation_t::erase);
  EXPECT_EQ(bench::below_floor(jobs), std::vector<std::string>{});

  bench::floor_t f = bench::floor_of(erase);
  EXPECT_EQ(f.bound(), bench::bound_t::chip);
  EXPECT_LE(f.ms(), static_cast<double>(erase.cost.total_us) / 1000.0);
  // Both banks' erases were counted, each in full.
  EXPECT_GE(erase.cost.chip_busy_us, 2 * erase.cost.chip_busy_union_us - 1000);

  bench::job_t summed = erase;
  summed.cost.chip_busy_union_us = erase.cost.chip_busy_us;
  std::vector<std::string> below = bench::below_floor({summed});
  ASSERT_EQ(below.size(), 1u);
  EXPECT_NE(below[0].find("SAM3X erase over v2/512 (4 packets)"), std::string::npos) << below[0];
  EXPECT_NE(below[0].find("(chip)"), std::string::npos) << below[0];
}

// Over full-speed HID one 64-byte report goes each way per 1 ms frame: a read's answers bound
// it, far above its wire time. Over 64-byte bulk with many packets in flight, the probe model
// spaces its packets as full-speed bulk allows, and no job falls below the link's limit.
TEST_F(BenchFloor, TheLinkBoundsJobsAndTheModelKeepsToItsRate) {
  for (bench::link_t link : {bench::link_t{false, 64, 4}, bench::link_t{true, 64, 64}}) {
    SCOPED_TRACE(bench::link_name(link) + "/" + std::to_string(link.packet_size));
    std::vector<bench::job_t> jobs = run("stm32g0", link, 8192);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(bench::below_floor(jobs), std::vector<std::string>{});
    const bench::job_t &read = jobs.back();
    ASSERT_EQ(read.op, bench::operation_t::read);
    EXPECT_EQ(bench::floor_of(read).bound(), bench::bound_t::link);
    EXPECT_GE(read.cost.usb_in_payload, 8192u);
  }
}

// The busy spans of operations: overlapping and touching ones merge, a window takes its part.
TEST(BenchBusySpans, ControllersAtWorkTogetherCountOnce) {
  struct span_t {
    uint64_t start, end;
  };
  struct busy_case {
    const char *name;
    std::vector<span_t> spans;
    uint64_t from, to;
    uint64_t sum, within;
  };
  const busy_case cases[] = {
      {"two banks at once", {{100, 600}, {100, 600}}, 0, 1000, 1000, 500},
      {"overlapping, recorded out of order", {{300, 700}, {100, 400}}, 0, 1000, 700, 600},
      {"touching", {{100, 200}, {200, 300}}, 0, 1000, 200, 200},
      {"one span covering others", {{200, 300}, {400, 500}, {100, 900}}, 0, 1000, 1000, 800},
      {"apart, a window cutting both", {{100, 200}, {400, 600}}, 150, 500, 300, 150},
      {"a window inside a span", {{100, 900}}, 300, 400, 800, 100},
  };
  for (const busy_case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset_time();
    for (const span_t &s : c.spans) sim::count_chip_busy(s.start, s.end);
    EXPECT_EQ(sim::stats().chip_busy_us, c.sum);
    EXPECT_EQ(sim::chip_busy_within(c.from, c.to), c.within);
  }
  sim::reset_time();
}

// The rates of the USB 2.0 tables: what one (micro)frame carries at best, and the spacing of a
// packet, never shorter than its share of the best rate.
TEST(BenchUsbLink, RatesFromTheUsbTables) {
  struct rate_case {
    bool bulk;
    int packet_size;
    const char *name;
    double bytes_per_ms;
    uint64_t full_packet_spacing_us;
  };
  const rate_case cases[] = {
      {false, 64, "full-speed interrupt", 64, 1000},
      {false, 1024, "high-speed interrupt", 3 * 1024 * 8, 42},
      {true, 64, "full-speed bulk", 19 * 64, 53},
      {true, 512, "high-speed bulk", 13 * 512 * 8, 10},
      {true, 1024, "high-speed bulk", 13 * 512 * 8, 20},
  };
  for (const rate_case &c : cases) {
    const sim::usb_link_rate &link = sim::usb_link_of(c.bulk, c.packet_size);
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(link.name, c.name);
    EXPECT_DOUBLE_EQ(sim::usb_payload_us(link, 1000000) / 1000.0, 1000000 / c.bytes_per_ms);
    uint64_t spacing = sim::usb_packet_spacing_us(link, static_cast<uint64_t>(c.packet_size));
    EXPECT_EQ(spacing, c.full_packet_spacing_us);
    EXPECT_GE(static_cast<double>(spacing), sim::usb_payload_us(link, static_cast<uint64_t>(c.packet_size)));
  }
}

}  // namespace
