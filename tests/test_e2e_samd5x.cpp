// vorn-sim with a SAM D5x on the bench, command line to exit status, the chip carried from one
// run to the next in its state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

const std::string D5X_BENCH = "probe hid\nchip samd5x state=chip.state\n";

std::string dots(size_t n) { return std::string(n, '.'); }

TEST(E2eSamd5x, EraseProgramVerifyAndReadBackAcrossBlocks) {
  e2e_bench bench(D5X_BENCH);
  std::string img = e2e_image(20000);  // three 8 KB blocks, the last one partly
  bench.write("image.bin", img);
  program_result_t r =
      bench.run({"-b", "-t", "samd51", "-e", "-p", "-v", "-o", "0x4000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\n"
                                           "Erasing... done.\n"
                                           "Programming..." + dots(3) + " done.\n"
                                           "Verification..." + dots(40) + " done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "atmel_cm4v2", "-r", "-o", "0x2000", "-z", "0x8000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.err,
            "Warning: specifying 'atmel_cm4v2' as a target name is deprecated; see '-t list' for a list of supported "
            "targets\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"),
            std::string(0x2000, '\xFF') + img + std::string(0x8000 - 0x2000 - img.size(), '\xFF'));

  r = bench.run({"-t", "samd51", "-p", "-o", "0x1000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "Error: offset must be a multiple of 8192 for the selected target\n");
  EXPECT_EQ(r.status, 1);
}

// BOOTPROT written through the User Page protects the boot region from the next run's reset
// on: a write there ends the run with the controller's LOCKE, with or without -v.
TEST(E2eSamd5x, UserPageBootProtectionAndARefusedWrite) {
  e2e_bench bench(D5X_BENCH);
  bench.write("image.bin", e2e_image(1000));
  program_result_t r = bench.run({"-t", "samd51", "-F", "w,29:26,13;r,29:26,;r,*," + bench.path("page.bin")});
  EXPECT_EQ(r.out, "0xd (13)\n");
  EXPECT_EQ(r.err, "");
  std::string page = bench.read("page.bin");
  ASSERT_EQ(page.size(), 512u);
  EXPECT_EQ(static_cast<uint8_t>(page[3]), 0xF6);  // bits 31:24 of 0xF69A9239

  r = bench.run({"-b", "-t", "samd51", "-p", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\nProgramming...");
  EXPECT_EQ(r.err, "Error: NVMCTRL block erase at address 0x00000000 failed (NVMCTRL INTFLAG = 0x0009: LOCKE)\n");
  EXPECT_EQ(r.status, 1);
  r = bench.run({"-t", "samd51", "-p", "-v", "-o", "0x4000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // A whole page from a file, and back to no boot region.
  page[3] = '\xFE';
  bench.write("page2.bin", page);
  r = bench.run({"-t", "samd51", "-F", "wv,*," + bench.path("page2.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(bench.run({"-t", "samd51", "-p", "-v", "-f", bench.path("image.bin")}).status, 0);
}

TEST(E2eSamd5x, LockHoldsUntilUnlockThenUnlockAndEraseBothRun) {
  e2e_bench bench(D5X_BENCH);
  bench.write("image.bin", e2e_image(9000));
  EXPECT_EQ(bench.run({"-t", "samd51", "-p", "-k", "-f", bench.path("image.bin")}).status, 0);

  program_result_t r = bench.run({"-t", "samd51", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);
  r = bench.run({"-t", "samd51", "-F", "r,:"});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");

  r = bench.run({"-b", "-t", "samd51", "-u", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\n"
                                           "Unlocking... done.\n"
                                           "Erasing... done.\n"
                                           "Programming..." + dots(2) + " done.\n"
                                           "Verification..." + dots(18) + " done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.run({"-t", "samd51", "-v", "-f", bench.path("image.bin")}).status, 0);
}

// A fault in mid-programming ends the run with its error; the chip, carried in its state file,
// takes the next run's programming as if nothing had happened.
TEST(E2eSamd5x, AFaultInMidProgrammingEndsTheRunAndTheNextRunRecovers) {
  struct {
    const char *fault;
    const char *error;  // a part of the error line
  } rows[] = {
      {"fault no_ack=1 after=40", "status = 7"},
      {"fault fault=1 operation=2", "status = 4"},
      {"fault stall=1 at=0x41004012", "status = 2"},  // the READY poll, WAIT beyond the retries
      {"fault unplug operation=3", "Error: ReadFile() failed"},
  };
  std::string image = e2e_image(20000);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.fault);
    e2e_bench bench(D5X_BENCH + r.fault + "\n");
    bench.write("image.bin", image);
    program_result_t run = bench.run({"-t", "samd51", "-p", "-f", bench.path("image.bin")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;

    bench.write("bench", D5X_BENCH);
    run = bench.run({"-t", "samd51", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

// A block or a User Page whose erase the NVM fails (NVME) ends the run naming the command.
TEST(E2eSamd5x, AnNvmErrorEndsTheRunNamingTheCommand) {
  struct {
    const char *chip;
    std::vector<std::string> args;
    const char *out;
    const char *err;
  } cases[] = {
      {"failing_block=0x4000", {"-p", "-f", "image.bin"}, "Programming.....",
       "Error: NVMCTRL block erase at address 0x00004000 failed (NVMCTRL INTFLAG = 0x0041: NVME)\n"},
      {"failing_block=0x804000", {"-F", "w,95:64,0x7FFFFFFF"},
       "Fuses:\n  writing value 0x7fffffff to bits 95:64 in section 0: ",
       "Error: NVMCTRL User Page erase at address 0x00804000 failed (NVMCTRL INTFLAG = 0x0041: NVME)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip);
    e2e_bench bench(std::string("probe hid\nchip samd5x ") + c.chip + "\n");
    bench.write("image.bin", e2e_image(20000));
    std::vector<std::string> args = {"-b", "-t", "samd51"};
    for (const std::string &a : c.args) args.push_back(a == "image.bin" ? bench.path(a) : a);
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\n" + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

// The chip-erase lock (the firmware's CELCK) makes the chip refuse the erase and the unlock; the
// run says so at once, without waiting for a DONE that never comes.
TEST(E2eSamd5x, AChipEraseLockRefusesTheEraseAndTheUnlock) {
  e2e_bench bench("probe hid\nchip samd5x chip_erase_lock=1 state=chip.state\n");
  bench.write("image.bin", e2e_image(9000));
  program_result_t r = bench.run({"-b", "-t", "samd51", "-e"});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\nErasing...");
  EXPECT_EQ(r.err, "Error: the chip refuses a chip erase: the chip-erase is locked (DSU STATUSB = 0x22: CELCK)\n");
  EXPECT_EQ(r.status, 1);

  ASSERT_EQ(bench.run({"-t", "samd51", "-p", "-k", "-f", bench.path("image.bin")}).status, 0);
  r = bench.run({"-b", "-t", "samd51", "-u", "-p", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D51J19A (Rev D)\nUnlocking...");
  EXPECT_EQ(r.err, "Error: the chip refuses a chip erase: the chip-erase is locked (DSU STATUSB = 0x23: CELCK)\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eSamd5x, HelpTextAndAnUnknownDevice) {
  e2e_bench bench("probe hid\nchip samd5x id=0x60060A55\n");
  program_result_t r = bench.run({"-h", "-t", "same54"});
  EXPECT_EQ(r.status, 0);
  size_t body = r.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2),
            "Fuses:\n  This device has one fuses section, which represents a complete User Row (512 bytes).\n");

  r = bench.run({"-t", "samd51", "-e"});
  EXPECT_EQ(r.err, "Error: unknown target device (DSU_DID = 0x60060a55)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
