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
  EXPECT_EQ(static_cast<uint8_t>(row[6]), 0xF5);

  r = bench.run({"-t", "samd21", "-F", "r,51:48,;r,31:0,"});
  EXPECT_EQ(r.out, "0x5 (5)\n0xd8e0c7ff (3638609919)\n");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "samd21", "-F", "r1,:"});
  EXPECT_EQ(r.err, "Error: requested section (1) does not exist on the target\n");
  EXPECT_EQ(r.status, 1);

  // An empty image programs nothing and leaves nothing queued for the fuse commands after it.
  bench.write("empty.bin", "");
  r = bench.run({"-t", "samd21", "-p", "-f", bench.path("empty.bin"), "-F", "r,31:0,"});
  EXPECT_EQ(r.out, "0xd8e0c7ff (3638609919)\n");
  EXPECT_EQ(r.status, 0);
}

// What the controller refuses ends the run naming the command, its address and STATUS: the boot
// section that BOOTPROT protects (User Row bits 2:0, in force from the next run's reset), a row
// whose erase fails, a page whose write fails (seen before the next row's commands, or at the
// end), the User Row's erase and write. Programming above the boot section goes on.
TEST(E2eSamd, ARefusedCommandOrWriteEndsTheRunNamingIt) {
  const char *FUSE_WRITE = "Fuses:\n  writing value 0x5 to bits 51:48 in section 0: ";
  struct {
    const char *chip;   // parameters of the chip line
    const char *fuses;  // a fuse command run first, or null
    std::vector<std::string> args;
    std::string out;  // after the preamble and the target line
    const char *err;
  } cases[] = {
      {"", "w,2:0,6", {"-p"}, "Programming...",
       "Error: NVMCTRL region unlock at address 0x00000000 failed (NVMCTRL STATUS = 0x0008: LOCKE)\n"},
      {"failing_row=0x1c0", nullptr, {"-p"}, "Programming....",
       "Error: NVMCTRL row erase at address 0x00000100 failed (NVMCTRL STATUS = 0x0010: NVME)\n"},
      {"failing_page=0x140", nullptr, {"-p", "-v"}, "Programming....",
       "Error: NVMCTRL row write at address 0x00000100 failed (NVMCTRL STATUS = 0x0010: NVME)\n"},
      {"failing_page=0x3c0", nullptr, {"-p", "-v"}, "Programming....",
       "Error: NVMCTRL row write at address 0x00000300 failed (NVMCTRL STATUS = 0x0010: NVME)\n"},
      {"failing_row=0x804000", nullptr, {"-F", "w,51:48,0x5"}, FUSE_WRITE,
       "Error: NVMCTRL User Row erase at address 0x00804000 failed (NVMCTRL STATUS = 0x0010: NVME)\n"},
      {"failing_page=0x804080", nullptr, {"-F", "w,51:48,0x5"}, FUSE_WRITE,
       "Error: NVMCTRL User Row write at address 0x00804000 failed (NVMCTRL STATUS = 0x0010: NVME)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip + std::string(" ") + c.args[0]);
    e2e_bench bench(std::string("probe hid\nchip samd state=chip.state ") + c.chip + "\n");
    bench.write("image.bin", e2e_image(1024));
    if (c.fuses) {
      ASSERT_EQ(bench.run({"-t", "samd21", "-F", c.fuses}).status, 0);
    }
    std::vector<std::string> args = {"-b", "-t", "samd21"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] == "-p") args.insert(args.end(), {"-f", bench.path("image.bin")});
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D21J18A (Rev D)\n" + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    if (c.fuses) {
      r = bench.run({"-t", "samd21", "-p", "-v", "-o", "0x200", "-f", bench.path("image.bin")});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

// The PIC32CM JH's permanent chip-erase lock: the chip refuses the erase and the unlock, and the
// run says so before it asks for one.
TEST(E2eSamd, APic32cmJhWithItsChipEraseLockRefusesTheChipErase) {
  e2e_bench bench("probe hid\nchip samd id=0x11060300 flash_kb=512 chip_erase_lock=1 state=chip.state\n");
  bench.write("image.bin", e2e_image(1000));
  program_result_t r = bench.run({"-b", "-t", "pic32cm_jh", "-e", "-p", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: PIC32CM5164JH01100 (Rev D)\nErasing...");
  EXPECT_EQ(r.err, "Error: the chip refuses a chip erase: the chip-erase is locked (DSU STATUSB = 0x22: CELCK)\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(bench.run({"-t", "pic32cm_jh", "-p", "-k", "-f", bench.path("image.bin")}).status, 0);
  r = bench.run({"-t", "pic32cm_jh", "-u"});
  EXPECT_EQ(r.err, "Error: the chip refuses a chip erase: the chip-erase is locked (DSU STATUSB = 0x23: CELCK)\n");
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
