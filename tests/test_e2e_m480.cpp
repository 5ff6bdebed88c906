// vorn-sim with a Nuvoton M480 on the bench, command line to exit status, the chip carried from
// one run to the next in its state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n"
    "Target: M484SIDAE\n";

const std::string M480_BENCH = "probe hid\nchip m480 state=chip.state\n";
constexpr size_t FLASH_SIZE = 512 * 1024;

TEST(E2eM480, ProgramVerifyAndReadBackLeaveOtherPagesAlone) {
  // Old contents (0x00) show which pages the program erased.
  e2e_bench bench("probe hid bulk packet=1024\nchip m480 fill=0 state=chip.state\n");
  std::string img = e2e_image(4097);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-d", "1", "-t", "m480", "-p", "-v", "-o", "0x1000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out,
            "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 12)\nUsing CMSIS-DAP v1\n"
            "Clock frequency: 16.0 MHz\nTarget: M484SIDAE\n"
            "Programming....,. done.\nVerification... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-d", "1", "-t", "m480", "-r", "-z", "0x5000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("back.bin"),
            std::string(0x1000, '\0') + img + std::string(0x2000 - 4097, '\xFF') + std::string(0x2000, '\0'));
}

TEST(E2eM480, EraseClearsBothBanks) {
  e2e_bench bench("probe hid bulk packet=1024\nchip m480 fill=0 state=chip.state\n");
  program_result_t r = bench.run({"-b", "-d", "1", "-t", "m480", "-e"});
  EXPECT_NE(r.out.find("Erasing... done.\n"), std::string::npos);
  EXPECT_EQ(r.status, 0) << r.err;
  r = bench.run({"-b", "-d", "1", "-t", "m480", "-r", "-f", bench.path("back.bin")});
  EXPECT_NE(r.out.find("Reading..." + std::string(FLASH_SIZE / 16384, '.') + " done.\n"), std::string::npos) << r.out;
  EXPECT_EQ(bench.read("back.bin"), std::string(FLASH_SIZE, '\xFF'));
}

TEST(E2eM480, LockThenUnlockByChipErase) {
  e2e_bench bench(M480_BENCH);
  std::string img = e2e_image(10000);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "m480", "-e", "-p", "-v", "-k", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Erasing... done.\nProgramming....,. done.\nVerification... done.\nLocking... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Locked from the reset at the end of that run on: neither the flash nor the fuses without -u.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-r", "-f", bench.path("back.bin")}, std::vector<std::string>{"-F", "r0,:,"}}) {
    std::vector<std::string> all = {"-t", "m480"};
    all.insert(all.end(), args.begin(), args.end());
    r = bench.run(all);
    EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
    EXPECT_EQ(r.status, 1);
  }

  // The chip erase of -u releases the lock at once: programming follows in the same run.
  std::string img2 = e2e_image(5000).substr(1) + "x";
  bench.write("image2.bin", img2);
  r = bench.run({"-b", "-t", "m480", "-u", "-p", "-v", "-f", bench.path("image2.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Unlocking... done.\nProgramming....,. done.\nVerification... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "m480", "-r", "-z", "0x4000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("back.bin"), img2 + std::string(0x4000 - 5000, '\xFF'));
  // The chip erase cleared the User Configuration too.
  r = bench.run({"-t", "m480", "-F", "r0,:,;r3,:,"});
  EXPECT_EQ(r.out, "0xff 0xff 0xff 0xff \n0xff 0xff 0xff 0xff \n");
  EXPECT_EQ(r.status, 0);
}

TEST(E2eM480, UserConfigurationWordsAsFuses) {
  e2e_bench bench("probe hid\nchip m480 config0=0xFFFFF7FF config2=0x12345678 state=chip.state\n");
  program_result_t r = bench.run({"-t", "m480", "-F", "r0,:,;r1,:,;r2,:,;r3,:,;r4,:,"});
  EXPECT_EQ(r.out,
            "0xff 0xf7 0xff 0xff \n0xff 0xff 0xff 0xff \n0x78 0x56 0x34 0x12 \n0xff 0xff 0xff 0xff \n");
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_EQ(r.status, 1);

  // A write rewrites all four words, and CONFIG0 bit 11 ends up set.
  r = bench.run({"-t", "m480", "-F", "w3,7:0,0x5A"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "m480", "-F", "r0,:,;r2,:,;r3,:,"});
  EXPECT_EQ(r.out, "0xff 0xff 0xff 0xff \n0x78 0x56 0x34 0x12 \n0x5a 0xff 0xff 0xff \n");
  EXPECT_EQ(r.status, 0);

  // Clearing CONFIG0 bit 1 is the lock, in force from the next reset.
  r = bench.run({"-t", "m480", "-F", "w0,1,0"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = bench.run({"-t", "m480", "-F", "r0,:,"});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eM480, ALockKeepsTheOtherConfigBits) {
  // CONFIG0 bit 11 is already clear: the lock clears bit 1 and keeps the rest as it is.
  e2e_bench bench("probe hid\nchip m480 config0=0xFFFFF7FF state=chip.state\n");
  program_result_t r = bench.run({"-b", "-t", "m480", "-k"});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Locking... done.\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = bench.run({"-t", "m480", "-F", "r0,:,"});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eM480, AWordProgramTheControllerFailsEndsTheRun) {
  // Worn cells keep their bits: the result differs from the data and the controller sets its
  // fail flag.
  e2e_bench bench("probe hid\nchip m480 worn=1 state=chip.state\n");
  program_result_t r = bench.run({"-b", "-t", "m480", "-k"});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Locking...");
  EXPECT_EQ(r.err, "Error: flash error while executing command 0x21\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eM480, AProgramStepThatFailsEndsTheRun) {
  // One worn 64-bit word: its step fails when it ends, the steps before and after it program.
  // On the last step of the image the fail shows only once that step has ended; large packets
  // put the status read in the packet of that step.
  struct Case {
    const char *what;
    const char *worn_at;
  };
  const Case cases[] = {
      {"the last step", "0x1FF8"},
      {"a step in the middle", "0x0800"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e_bench bench(std::string("probe hid bulk packet=1024\nchip m480 worn_at=") + c.worn_at + "\n");
    bench.write("image.bin", e2e_image(0x2000));
    program_result_t r = bench.run({"-b", "-t", "m480", "-p", "-f", bench.path("image.bin")});
    EXPECT_EQ(r.out.substr(r.out.find("Target:")), "Target: M484SIDAE\nProgramming....,.");
    EXPECT_EQ(r.err, "Error: flash error\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(E2eM480, AFailFlagLeftFromBeforeFailsNoOperation) {
  // The flag stands set after the reset of selection, as boot code may leave it.
  e2e_bench bench("probe hid\nchip m480 ispff=1\n");
  bench.write("image.bin", e2e_image(100));
  const std::vector<std::string> cases[] = {
      {"-e"}, {"-p", "-f", bench.path("image.bin")}, {"-u"}, {"-k"}, {"-F", "w3,7:0,0x5A"},
  };
  for (const std::vector<std::string> &c : cases) {
    std::vector<std::string> args = {"-t", "m480"};
    args.insert(args.end(), c.begin(), c.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, "") << c[0];
    EXPECT_EQ(r.status, 0) << c[0];
  }
}

TEST(E2eM480, TheIceLockIsWrittenOnlyWhenPermanentSettingsAreAllowed) {
  e2e_bench bench(M480_BENCH);
  const std::string refused =
      "Error: this write shuts the debug port for good (CONFIG0: ICELOCK clear); set VORN_ALLOW_PERMANENT=1 to "
      "write it\n";
  struct Case {
    const char *fuses;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"w0,11,0", {}, refused},
      {"w0,31:0,0xFFFFF7FF", {"VORN_ALLOW_PERMANENT=yes"}, refused},
      {"w0,11,0;w0,11,1", {}, refused},  // judged write by write
      {"w1,0,0", {}, ""},                // CONFIG0 rewritten as it is
  };
  for (const Case &c : cases) {
    program_result_t r = bench.run({"-t", "m480", "-F", c.fuses}, c.env);
    EXPECT_EQ(r.err, c.err) << c.fuses;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.fuses;
    r = bench.run({"-t", "m480", "-F", "r0,:,"});
    EXPECT_EQ(r.out, "0xff 0xff 0xff 0xff \n") << c.fuses;
  }

  program_result_t r = bench.run({"-t", "m480", "-F", "w0,11,0"}, {"VORN_ALLOW_PERMANENT=1"});
  EXPECT_EQ(r.err,
            "Warning: this write shuts the debug port for good (CONFIG0: ICELOCK clear) (allowed by "
            "VORN_ALLOW_PERMANENT=1)\n");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "m480", "-F", "r0,:,"});
  EXPECT_EQ(r.out, "0xff 0xf7 0xff 0xff \n");
}

TEST(E2eM480, AControllerThatStaysBusyEndsTheRunAtItsLimit) {
  e2e_bench bench("");
  bench.write("image.bin", e2e_image(100));
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const char *stuck = " stuck_busy=1";  // every command, or only the programs
  };
  const Case cases[] = {
      {{"-p", "-f", bench.path("image.bin")}, "Error: page erase did not complete in 5000 ms (last status 0x00000001)\n"},
      {{"-e"}, "Error: bank erase did not complete in 120000 ms (last status 0x00000001)\n"},
      {{"-u"}, "Error: chip erase did not complete in 120000 ms (last status 0x00000001)\n"},
      {{"-k"}, "Error: word program did not complete in 5000 ms (last status 0x00000001)\n"},
      {{"-p", "-f", bench.path("image.bin")}, "Error: multi-word program did not complete in 5000 ms (last status 0x00000001)\n",
       " stuck_program=1"},
  };
  for (const Case &c : cases) {
    bench.write("bench", std::string("probe hid\nchip m480") + c.stuck + "\n");
    std::vector<std::string> args = {"-t", "m480"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(E2eM480, HelpText) {
  e2e_bench bench(M480_BENCH);
  program_result_t r = bench.run({"-h", "-t", "m480"});
  EXPECT_EQ(r.status, 0);
  size_t body = r.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2),
            "Fuses:\n  User Configuration words are represented by the following sections (32-bits each):\n"
            "    0 - CONFIG0\n    1 - CONFIG1\n    2 - CONFIG2\n    3 - CONFIG3\n");
}

}  // namespace
