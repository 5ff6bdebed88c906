// Whole runs on a probe that buffers several packets: the same output, packets and chip as on a
// probe of one, in less virtual time; a run that fails part-way fails the same way.
#include <gtest/gtest.h>

#include <string>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

const std::string SAMD21 = "chip samd id=0x10010300 flash_kb=256 state=samd21.state\n";

struct run_t {
  program_result_t result;
  std::vector<std::string> requests;
  std::string state, read_back;
  uint64_t time_us;
};

// The requests with each run of one poll repeated kept once. A poll of a busy flag (a
// DAP_Transfer of at most CSW, TAR and the read) takes as many reads as the chip's time asks
// for, and overlapped round trips change how long the chip has had when the poll starts.
std::vector<std::string> without_repeats(const std::vector<std::string> &requests) {
  std::vector<std::string> out;
  for (const std::string &r : requests) {
    bool poll = r.size() > 8 && r.compare(0, 6, "05 00 ") == 0 && r.substr(6, 2) <= "03";
    if (!poll || out.empty() || out.back() != r) out.push_back(r);
  }
  return out;
}

run_t run_on(const std::string &probe_line, int packets, const std::string &extra,
             const std::vector<std::string> &args) {
  e2e_bench bench("probe " + probe_line + " packets=" + std::to_string(packets) + "\n" + SAMD21 + extra +
                  "transcript t\ntime time\n");
  bench.write("image.bin", e2e_image(8192));
  std::vector<std::string> all = args;
  for (std::string &a : all) {
    if (a == "image.bin" || a == "out.bin") a = bench.path(a);
  }
  run_t r;
  r.result = bench.run(all);
  r.requests = bench.requests("t");
  r.state = bench.read("samd21.state");
  r.read_back = bench.read("out.bin");
  r.time_us = std::stoull(bench.read("time"));
  return r;
}

TEST(E2eInFlight, ARunIsTheSameWithFourPacketsInFlight) {
  const std::vector<std::string> program_verify = {"-b", "-t", "samd21", "-e", "-p", "-v", "-f", "image.bin"};
  const std::vector<std::string> read_back = {"-b", "-t", "samd21", "-r", "-z", "8192", "-f", "out.bin"};
  for (const char *probe : {"hid packet=64", "bulk packet=64", "bulk packet=1024"}) {
    for (const auto &args : {program_verify, read_back}) {
      SCOPED_TRACE(std::string(probe) + ", " + args[3]);
      run_t one = run_on(probe, 1, "", args);
      run_t four = run_on(probe, 4, "", args);
      ASSERT_EQ(one.result.status, 0) << one.result.err;
      EXPECT_EQ(four.result.status, 0);
      EXPECT_EQ(four.result.out, one.result.out);
      EXPECT_EQ(four.result.err, "");
      EXPECT_EQ(without_repeats(four.requests), without_repeats(one.requests));
      EXPECT_EQ(four.state, one.state);
      EXPECT_EQ(four.read_back, one.read_back);
      EXPECT_LE(four.time_us, one.time_us);
    }
  }
}

// A row's writes stalled part-way (WAIT beyond the retries at the 21st word of the third row,
// the fourth transfer of one of the row's data packets, while its later packets are already
// out): the run ends with the message it ends with when nothing is in flight.
TEST(E2eInFlight, ARunThatFailsPartWayFailsTheSameWay) {
  const std::vector<std::string> args = {"-t", "samd21", "-e", "-p", "-f", "image.bin"};
  const std::string fault = "fault stall=1 at=0x250\n";
  run_t one = run_on("bulk packet=64", 1, fault, args);
  run_t four = run_on("bulk packet=64", 4, fault, args);
  EXPECT_EQ(one.result.status, 1);
  EXPECT_EQ(one.result.err, "Error: invalid response during transfer (count = 4/12, status = 2)\n");
  EXPECT_EQ(four.result.status, one.result.status);
  EXPECT_EQ(four.result.out, one.result.out);
  EXPECT_EQ(four.result.err, one.result.err);
}

}  // namespace
