// vorn-sim with a SAM D21 on the bench, command line to exit status, the chip carried from one
// run to the next in its state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

// Each test builds a bench from a short text description, then runs the program with one command
// line after another and compares output, errors, exit status or the files it wrote. The order of
// runs within a test matters: what one run programs, locks or writes to the fuses is what the next
// one finds in chip.state. With -b the expected stdout opens with PREAMBLE and goes on to the
// progress lines. Without it those lines are absent, so such runs are checked through stderr,
// status, fuse values and read-back files.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

const std::string SAMD_BENCH = "probe hid\nchip samd state=chip.state\n";

TEST(E2eSamd, EraseProgramVerifyAndReadBack) {
  e2e_bench bench(SAMD_BENCH);
  std::string img = e2e_image(300);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "samd21", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: SAM D21J18A (Rev D)\n"
                       "Erasing... done.\n"
                       "Programming.... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "atmel_cm0p", "-r", "-z", "512", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Warning: specifying 'atmel_cm0p' as a target name is deprecated; see '-t list' for a list of supported "
            "targets\n");
  EXPECT_EQ(r.status, 0);
  // The image fills 300 of the 512 bytes read, so the other 512 - 300 = 212 must still hold the
  // erased value 0xFF.
  EXPECT_EQ(bench.read("back.bin"), img + std::string(212, '\xFF'));
}

TEST(E2eSamd, LockHoldsAcrossRunsUntilUnlock) {
  e2e_bench bench(SAMD_BENCH);
  bench.write("image.bin", e2e_image(1000));
  EXPECT_EQ(bench.run({"-t", "samd21", "-p", "-k", "-f", bench.path("image.bin")}).status, 0);

  program_result_t r = bench.run({"-b", "-t", "samd21", "-p", "-f", bench.path("image.bin")});
  // Stdout stops after the target line: a locked chip is still identified, but no programming step
  // is announced.
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D21J18A (Rev D)\n");
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = bench.run({"-t", "samd21", "-r", "-z", "256", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = bench.run({"-b", "-t", "samd21", "-u", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: SAM D21J18A (Rev D)\n"
                       "Unlocking... done.\n"
                       "Programming.... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.status, 0);
  // This run has no -u, so it passes only if the unlock and the new image both outlast the run
  // that made them.
  EXPECT_EQ(bench.run({"-t", "samd21", "-v", "-f", bench.path("image.bin")}).status, 0);
}

// DONE stays set from one run's erase to the next run (the board stays powered), and a reset
// cuts a running chip erase short: each erase must wait for its own.
TEST(E2eSamd, UnlockAndEraseLeaveNothingOfTheLastRun) {
  e2e_bench bench(SAMD_BENCH);
  bench.write("image.bin", e2e_image(64 * 1024));
  // ASSERT, because unless the chip really was programmed and locked, the blank read-back at the
  // end would prove nothing.
  ASSERT_EQ(bench.run({"-t", "samd21", "-e", "-p", "-k", "-f", bench.path("image.bin")}).status, 0);
  program_result_t r = bench.run({"-t", "samd21", "-u", "-e"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "samd21", "-r", "-f", bench.path("back.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  // All 256 KB are compared, four times the size of the image. EXPECT_TRUE on the comparison keeps
  // a failure from printing both strings.
  EXPECT_TRUE(bench.read("back.bin") == std::string(256 * 1024, '\xFF'));
}

TEST(E2eSamd, UserRowFusesAcrossRuns) {
  e2e_bench bench(SAMD_BENCH);
  program_result_t r = bench.run({"-t", "samd21", "-F", "w,51:48,0x5;r,*," + bench.path("row.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string row = bench.read("row.bin");
  ASSERT_EQ(row.size(), 256u);
  // Bits 51:48 are the low half of byte 6, since 48 / 8 = 6. Writing 5 there must leave the high
  // half at 0xF, which gives 0xF5.
  EXPECT_EQ(static_cast<uint8_t>(row[6]), 0xF5);

  r = bench.run({"-t", "samd21", "-F", "r,51:48,;r,31:0,"});
  EXPECT_EQ(r.out, "0x5 (5)\n0xd8e0c7ff (3638609919)\n");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "samd21", "-F", "r1,:"});
  EXPECT_EQ(r.err, "Error: requested section (1) does not exist on the target\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eSamd, UnknownDeviceIdIsPrintedWhole) {
  e2e_bench bench("probe hid\nchip samd id=0x10010A55\n");
  program_result_t r = bench.run({"-t", "samd21", "-e"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown target device (DSU_DID = 0x10010a55)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
