// vorn-sim's bench description: what it accepts and how it refuses what it cannot take.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "bench.h"
#include "bench_file.h"
#include "chips/samd.h"
#include "temp_file.h"

namespace {

// A chip line belongs to the nearest probe line above it, so the samd lands on the first probe and
// the second stays empty. The leading # line builds nothing.
TEST(BenchFile, BuildsProbesWithTheirChips) {
  sim::bench &b = sim::bench::get();
  // The bench is one object shared by the whole process, so each test clears it before parsing and
  // again when done; leftover probes would shift the indexes checked below.
  b.clear();
  std::string error = sim::parse_bench_description(
      b, "# two probes\nprobe hid packet=512 packets=4 serial=\"A 1\"\nchip samd id=0x10010300\nprobe bulk serial=-\n", "");
  ASSERT_EQ(error, "");
  ASSERT_EQ(b.probes.size(), 2u);
  EXPECT_TRUE(b.probes[0]->config.hid);
  EXPECT_FALSE(b.probes[0]->config.bulk);
  EXPECT_EQ(b.probes[0]->config.packet_size, 512);
  EXPECT_EQ(b.probes[0]->config.packet_count, 4);
  // The second probe line gives no packets setting, so this is the default.
  EXPECT_EQ(b.probes[1]->config.packet_count, 1);
  EXPECT_EQ(b.probes[0]->config.serial, std::u16string(u"A 1"));
  EXPECT_EQ(b.probes[0]->chips().size(), 1u);
  // serial=- means no serial at all, which is why the optional is empty rather than holding a
  // dash.
  EXPECT_FALSE(b.probes[1]->config.serial.has_value());
  EXPECT_TRUE(b.probes[1]->chips().empty());
  b.clear();
}

// Faults without a trigger are in force at once and add up; each trigger waits with its own.
TEST(BenchFile, FaultLinesArmAtOnceOrWaitForTheirTrigger) {
  sim::bench &b = sim::bench::get();
  b.clear();
  ASSERT_EQ(sim::parse_bench_description(b,
                                         "probe\nfault wait=3 no_ack\nfault wait=2\nfault unplug after=7\n"
                                         "fault stall=2 at=0x41004014\nfault silent operation=2\nfault fault operation\n",
                                         ""),
            "");
  const sim::probe &p = *b.probes.at(0);
  // The two untriggered lines add up: 3 + 2 = 5. no_ack carries no number and counts as 1.
  EXPECT_EQ(p.faults.wait, 5);
  EXPECT_EQ(p.faults.no_ack, 1);
  EXPECT_FALSE(p.faults.unplugged);
  // Only the four lines with after, at or operation become triggers, kept in file order. Their
  // faults stay out of p.faults, so the probe is not unplugged yet.
  ASSERT_EQ(p.triggers.size(), 4u);
  EXPECT_EQ(p.triggers[0].kind, sim::fault_trigger::after_exchanges);
  EXPECT_EQ(p.triggers[0].count, 7u);
  EXPECT_TRUE(p.triggers[0].faults.unplugged);
  EXPECT_EQ(p.triggers[1].kind, sim::fault_trigger::at_address);
  EXPECT_EQ(p.triggers[1].addr, 0x41004014u);
  EXPECT_EQ(p.triggers[1].faults.stall, 2);
  EXPECT_EQ(p.triggers[2].kind, sim::fault_trigger::at_operation);
  EXPECT_EQ(p.triggers[2].count, 2u);
  EXPECT_TRUE(p.triggers[2].faults.silent);
  // A bare "operation" means the first one, and a bare "fault" one fault.
  EXPECT_EQ(p.triggers[3].count, 1u);
  EXPECT_EQ(p.triggers[3].faults.fault, 1);
  b.clear();
}

// A run is not a power-on: the security bit stored by the last run is not yet in force, until
// the chip line asks for a power cycle.
TEST(BenchFile, PowerOnPutsTheStoredSettingsInForce) {
  std::string state = ::testing::TempDir() + "vorn_power_on_" + std::to_string(getpid()) + ".state";
  // Looks the chip up anew on each call, because every clear and parse builds the bench again and
  // an earlier pointer would not survive it.
  auto samd = [](sim::bench &b) { return dynamic_cast<sim::samd_chip *>(b.probes.at(0)->chips().at(0)); };
  sim::bench &b = sim::bench::get();
  b.clear();
  ASSERT_EQ(sim::parse_bench_description(b, "probe\nchip samd state=" + state + "\n", ""), "");
  // Changes only the stored value, then saves it to the file named by state=, from which both
  // passes below load it.
  samd(b)->security.stored = 1;
  ASSERT_EQ(sim::save_bench_state(), "");

  // Both passes read the same file and differ only in the power_on word, so the expected
  // protection equals the flag itself.
  for (bool power_on : {false, true}) {
    SCOPED_TRACE(power_on);
    b.clear();
    ASSERT_EQ(sim::parse_bench_description(b, "probe\nchip samd state=" + state + (power_on ? " power_on" : "") + "\n", ""),
              "");
    EXPECT_EQ(samd(b)->protected_now(), power_on);
  }
  b.clear();
  unlink(state.c_str());
  unlink((state + ".lock").c_str());
}

TEST(BenchFile, RefusesWhatItCannotTake) {
  // State files in the temporary directory, named relative to it as a bench file names them.
  std::string junk = write_temp_file("junk.state", "not a state\n");
  // The blob announces 5 bytes but only "ab" follows, hence "2 bytes left" in the expected
  // message.
  std::string cut = write_temp_file("cut.state", "vorn-sim-state 1\nflash 5\nab");
  // Well formed as a file, since 3 bytes are announced and present; it is the samd model that
  // refuses the size.
  std::string small = write_temp_file("small.state", "vorn-sim-state 1\nflash 3\nabc\n");
  // Strips the directory, which the parser gets separately as its last argument. Without a slash,
  // npos + 1 wraps to 0 and the whole path is kept.
  auto name = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
  struct {
    std::string text;
    const char *error;
  } cases[] = {
      {"chip samd\n", "line 1: 'chip' before any probe"},
      {"probe\nchip\n", "line 2: chip model missing"},
      {"probe\nchip nosuch\n", "line 2: unknown chip model 'nosuch'"},
      {"probe\nchip samd flash_kb=3\n", "line 2: samd: flash_kb must be a multiple of 4 between 4 and 4096"},
      {"probe\nchip samd state=" + name(junk) + "\n", "junk.state', line 1: not a vorn-sim state file"},
      {"probe\nchip samd state=" + name(cut) + "\n", "cut.state', line 2: blob 'flash' of 5 bytes runs past the end of the file (2 bytes left)"},
      {"probe\nchip samd state=" + name(small) + "\n", "small.state': samd: saved flash has 3 bytes"},
      {"probe colour=red\n", "line 1: unknown probe setting 'colour'"},
      {"probe packets=0\n", "line 1: bad packet count in 'packets=0'"},
      {"probe packets=256\n", "line 1: bad packet count in 'packets=256'"},
      {"probe\nfault sparks=1\n", "line 2: unknown fault 'sparks'"},
      {"probe\nfault no_ack=x\n", "line 2: bad number in 'no_ack=x'"},
      {"probe\nfault fault=1 at=0x1FFFFFFFF\n", "line 2: bad number in 'at=0x1FFFFFFFF'"},
      {"probe\nfault fault=1 operation=0\n", "line 2: bad number in 'operation=0'"},
      {"probe\nfault stall=1 after=3 at=0x20000000\n", "line 2: more than one trigger in a fault line"},
      {"wobble\n", "line 1: unknown line"},
  };
  // Several cases sit just outside a limit: packets 0 and 256, an address needing 33 bits,
  // operation 0 where counting starts at 1.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sim::bench &b = sim::bench::get();
    b.clear();
    std::string error = sim::parse_bench_description(b, c.text, ::testing::TempDir());
    // Matches a part of the message, as the state file errors also hold a path that varies by run.
    // An accepted description gives an empty error and fails here too.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  sim::bench::get().clear();
  for (const std::string &path : {junk, cut, small}) unlink(path.c_str());
}

}  // namespace
