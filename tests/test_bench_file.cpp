// vorn-sim's bench description: what it accepts and how it refuses what it cannot take.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "bench.h"
#include "bench_file.h"
#include "temp_file.h"

namespace {

TEST(BenchFile, BuildsProbesWithTheirChips) {
  sim::bench &b = sim::bench::get();
  b.clear();
  std::string error = sim::parse_bench_description(
      b, "# two probes\nprobe hid packet=512 serial=\"A 1\"\nchip samd id=0x10010300\nprobe bulk serial=-\n", "");
  ASSERT_EQ(error, "");
  ASSERT_EQ(b.probes.size(), 2u);
  EXPECT_TRUE(b.probes[0]->config.hid);
  EXPECT_FALSE(b.probes[0]->config.bulk);
  EXPECT_EQ(b.probes[0]->config.packet_size, 512);
  EXPECT_EQ(b.probes[0]->config.serial, std::u16string(u"A 1"));
  EXPECT_EQ(b.probes[0]->chips().size(), 1u);
  EXPECT_FALSE(b.probes[1]->config.serial.has_value());
  EXPECT_TRUE(b.probes[1]->chips().empty());
  b.clear();
}

TEST(BenchFile, RefusesWhatItCannotTake) {
  // State files in the temporary directory, named relative to it as a bench file names them.
  std::string junk = write_temp_file("junk.state", "not a state\n");
  std::string cut = write_temp_file("cut.state", "vorn-sim-state 1\nflash 5\nab");
  std::string small = write_temp_file("small.state", "vorn-sim-state 1\nflash 3\nabc\n");
  auto name = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
  struct {
    std::string text;
    const char *error;
  } cases[] = {
      {"chip samd\n", "line 1: 'chip' before any probe"},
      {"probe\nchip\n", "line 2: chip model missing"},
      {"probe\nchip nosuch\n", "line 2: unknown chip model 'nosuch'"},
      {"probe\nchip samd flash_kb=3\n", "line 2: samd: flash_kb must be a multiple of 4 between 4 and 4096"},
      {"probe\nchip samd state=" + name(junk) + "\n", "is not a vorn-sim state file"},
      {"probe\nchip samd state=" + name(cut) + "\n", "is not a vorn-sim state file"},
      {"probe\nchip samd state=" + name(small) + "\n", "line 2: samd: saved flash has 3 bytes"},
      {"probe colour=red\n", "line 1: unknown probe setting 'colour'"},
      {"probe\nfault sparks=1\n", "line 2: unknown fault 'sparks'"},
      {"wobble\n", "line 1: unknown line"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sim::bench &b = sim::bench::get();
    b.clear();
    std::string error = sim::parse_bench_description(b, c.text, ::testing::TempDir());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  sim::bench::get().clear();
  for (const std::string &path : {junk, cut, small}) unlink(path.c_str());
}

}  // namespace
