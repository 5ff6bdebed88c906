// Faults that strike in the middle of a run of vorn-sim, at an exchange, at an address or at
// the start of a chip operation: the run ends with its error, and the chip, carried in its state
// file, takes the next run's programming as if nothing had happened.
#include <gtest/gtest.h>

#include <string>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

const std::string SAMD = "probe hid\nchip samd state=chip.state\ntime time\n";

TEST(E2eFaults, AFaultInMidProgrammingEndsTheRunAndTheNextRunRecovers) {
  struct row {
    const char *fault;
    const char *error;  // a part of the error line
    int status;
    uint64_t min_time_us;
  };
  const row rows[] = {
      {"fault no_ack=1 after=40", "status = 7", 1, 0},
      {"fault fault=1 after=40", "status = 4", 1, 0},
      {"fault wrong_echo=1 after=40", "Error: invalid response received: request = 0x05, response = 0x45", 1, 0},
      {"fault short_answer=1 after=40", "Error: invalid response during transfer", 1, 0},
      {"fault stall=1 at=0x41004014", "status = 2", 1, 0},  // the READY poll, WAIT beyond the retries
      {"fault fault=1 operation=2", "status = 4", 1, 0},
      {"fault unplug after=40", "Error: WriteFile() failed", 1, 0},
      {"fault unplug operation=3", "Error: ReadFile() failed", 1, 0},  // its answer lost with it
      {"fault silent after=50", "Error: ReadFile() failed", 1, 30000000},
      {"fault wait=5 after=40", "", 0, 0},  // absorbed by the WAIT retries
  };
  std::string image = e2e_image(4096);
  for (const row &r : rows) {
    SCOPED_TRACE(r.fault);
    e2e_bench bench(SAMD + r.fault + "\n");
    bench.write("image.bin", image);
    program_result_t run = bench.run({"-t", "samd21", "-p", "-f", bench.path("image.bin")});
    EXPECT_EQ(run.status, r.status);
    EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.empty(), r.status == 0) << run.err;
    EXPECT_GE(std::stoull(bench.read("time")), r.min_time_us);

    bench.write("bench", SAMD);
    run = bench.run({"-t", "samd21", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
