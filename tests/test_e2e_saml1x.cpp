// vorn-sim with a SAM L10/L11 on the bench, command line to exit status, the chip carried from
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
    "Clock frequency: 16.0 MHz\n";
constexpr const char *KEY = "0x0BADC0DE,0x12345678,0x9ABCDEF0,0x0F1E2D3C";
// The chip-erase key setting, empty: the default key.
const std::vector<std::string> NO_KEY = {"VORN_CHIP_ERASE_KEY="};

std::string dots(size_t n) { return std::string(n, '.'); }

// How many times the run asked the BootROM to park: DRW writes of 0x444247AA (to BCC0).
size_t parks(const e2e_bench &bench, const std::string &transcript) {
  size_t n = 0;
  for (const std::string &request : bench.requests(transcript)) {
    for (size_t at = request.find("0d aa 47 42 44"); at != std::string::npos; at = request.find("0d aa 47 42 44", at + 1))
      n++;
  }
  return n;
}

TEST(E2eSaml1x, ProgramVerifyReadAndFusesParkOnce) {
  e2e_bench bench("probe hid\nchip saml1x id=0x20840000 state=chip.state\ntranscript t.txt\n");
  std::string img = e2e_image(1000);
  bench.write("image.bin", img);
  program_result_t r =
      bench.run({"-b", "-t", "saml10", "-e", "-p", "-v", "-F", "r0,7:0,", "-f", bench.path("image.bin")}, NO_KEY);
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM L10E16A (Rev A)\n"
                                           "Erasing... done.\n"
                                           "Programming..." + dots(4) + " done.\n"
                                           "Verification..." + dots(4) + " done.\n"
                                           "Fuses:\n  reading bits 7:0 from section 0: 0x7f (127)\ndone.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parks(bench, "t.txt"), 1u);

  r = bench.run({"-t", "saml10", "-r", "-z", "1024", "-F", "r1,7:0,", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, "0xff (255)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"), img + std::string(24, '\xFF'));
  EXPECT_EQ(parks(bench, "t.txt"), 1u);
}

// The TrustZone parts erase with the key of the setting; the BootROM refuses another.
TEST(E2eSaml1x, KeyedChipEraseOfASamL11) {
  e2e_bench bench(std::string("probe hid\nchip saml1x state=chip.state ce_key=") + KEY + "\n");
  bench.write("image.bin", e2e_image(512));
  ASSERT_EQ(bench.run({"-t", "saml11", "-p", "-f", bench.path("image.bin")}).status, 0);

  struct {
    std::vector<std::string> env;
    std::string err;
    int status;
  } cases[] = {
      {NO_KEY,
       "Error: invalid BootROM response 0x41, expected 0x21 (the chip refused the chip-erase key; see "
       "VORN_CHIP_ERASE_KEY)\n",
       1},
      {{"VORN_CHIP_ERASE_KEY=0x0BADC0DE,0x12345678,0x9ABCDEF0"},
       "Error: VORN_CHIP_ERASE_KEY is malformed: it must be four 32-bit numbers separated by commas\n", 1},
      {{"VORN_CHIP_ERASE_KEY=0x0BADC0DE,0x12345678,0x9ABCDEF0,0x0F1E2D3CX"},
       "Error: VORN_CHIP_ERASE_KEY is malformed: it must be four 32-bit numbers separated by commas\n", 1},
      {{std::string("VORN_CHIP_ERASE_KEY=") + KEY}, "", 0},
  };
  for (const auto &c : cases) {
    program_result_t r = bench.run({"-b", "-t", "saml11", "-e"}, c.env);
    EXPECT_EQ(r.err, c.err) << c.env[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("BADC0DE"), std::string::npos);
    EXPECT_EQ(r.out.find("badc0de"), std::string::npos);
  }
  program_result_t r = bench.run({"-t", "saml11", "-r", "-z", "512", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"), std::string(512, '\xFF'));
}

// A User Row written unchanged (section 2) with a byte its CRC covers makes the BootROM post an
// error at the next reset: parking fails, the erase warns and erases.
TEST(E2eSaml1x, BootRomErrorPostedBeforeTheErase) {
  e2e_bench bench("probe hid\nchip saml1x state=chip.state\n");
  program_result_t r = bench.run({"-t", "saml11", "-F", "w2,87:80,0x00"});
  EXPECT_EQ(r.err, "");
  r = bench.run({"-t", "saml11", "-F", "r0,:"});
  EXPECT_EQ(r.err, "Error: invalid BootROM response 0x42, expected 0x39. Check that device is not locked.\n");
  EXPECT_EQ(r.status, 1);

  r = bench.run({"-b", "-t", "saml11", "-e"}, NO_KEY);
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM L11E16A (Rev D)\nErasing... done.\n");
  EXPECT_EQ(r.err, "Warning: BootROM indicated an error (STATUS = 0xec000042), still trying to erase\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.run({"-t", "saml11", "-F", "r0,:"}).status, 0);
}

TEST(E2eSaml1x, LockedDebugAccessRefusesTheFlashUntilErased) {
  e2e_bench bench("probe hid\nchip saml1x id=0x20840000 state=chip.state\n");
  bench.write("image.bin", e2e_image(600));
  program_result_t r = bench.run({"-b", "-t", "saml10", "-p", "-k", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM L10E16A (Rev A)\nProgramming..." + dots(3) +
                       " done.\nLocking... done.\n");
  EXPECT_EQ(r.status, 0);

  struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"-p"}, "Error: device is locked (DAL is not 2), perform a chip erase before programming\n"},
      {{"-v"}, "Error: device is locked (DAL is not 2), unable to verify\n"},
      {{"-r"}, "Error: device is locked (DAL is not 2), unable to read\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-t", "saml10", "-f", bench.path("image.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = bench.run(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  r = bench.run({"-b", "-t", "saml10", "-u", "-p", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM L10E16A (Rev A)\nUnlocking... done.\nProgramming..." + dots(3) +
                       " done.\nVerification..." + dots(3) + " done.\n");
  EXPECT_EQ(r.status, 0);
}

// Sections 0 and 1 are written with the CRC and hash the BootROM checks at the next reset, so
// the next run parks the chip; sections 2 and 3 write exactly what they are given.
TEST(E2eSaml1x, FuseSectionsAndTheirChecks) {
  e2e_bench bench("probe hid\nchip saml1x state=chip.state\n");
  program_result_t r = bench.run({"-t", "saml11", "-F", "w0,87:80,0x5A;w1,39:32,0xC3;r0,255:224,;r1,2047:2016,"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "saml11", "-F", "r0,87:80,;r1,39:32,"});
  EXPECT_EQ(r.out, "0x5a (90)\n0xc3 (195)\n");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "saml11", "-F", "w3,2047:2040,0x00"});  // a byte of the hash, not recomputed
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "saml11", "-F", "r1,:"});
  EXPECT_EQ(r.err, "Error: invalid BootROM response 0x43, expected 0x39. Check that device is not locked.\n");
}

// A fault in mid-programming or mid-erase ends the run with its error; the chip, carried in its
// state file, is parked and programmed by the next run as if nothing had happened.
TEST(E2eSaml1x, AFaultInMidRunEndsItAndTheNextRunRecovers) {
  const std::string l11 = "probe hid\nchip saml1x state=chip.state\n";
  struct {
    const char *fault;
    std::vector<std::string> args;
    const char *error;  // a part of the error line
  } rows[] = {
      {"fault no_ack=1 after=60", {"-p"}, "status = 7"},
      {"fault fault=1 operation=3", {"-p"}, "status = 4"},
      {"fault stall=1 at=0x41005018", {"-p"}, "status = 2"},  // the READY poll
      {"fault unplug operation=1", {"-e", "-p"}, "Error: ReadFile() failed"},  // in the BootROM's erase
  };
  std::string image = e2e_image(3000);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.fault);
    e2e_bench bench(l11 + r.fault + "\n");
    bench.write("image.bin", image);
    std::vector<std::string> args = {"-t", "saml11", "-f", bench.path("image.bin")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    program_result_t run = bench.run(args, NO_KEY);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;

    bench.write("bench", l11);
    run = bench.run({"-t", "saml11", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

constexpr const char *LOCK_REFUSED =
    "Error: this lock closes the chip for good (BOCOR: CEKEY2 zero, so no chip erase can open it again); set "
    "VORN_ALLOW_PERMANENT=1 to write it\n";

// Between rows the probe waits for READY before the next row's erase: a command written while
// the last page write of the row before runs would be ignored (PROGE). Worn cells fail their
// page writes with NVME, which the run reports for the row, whether the next row's erase or the
// end of the last row reads it.
TEST(E2eSaml1x, RowWritesWaitForReadyAndTheirErrorsEndTheRun) {
  for (const char *probe : {"probe hid", "probe bulk packets=4"}) {
    e2e_bench bench(std::string(probe) + "\nchip saml1x state=chip.state\n");
    std::string image = e2e_image(5000);
    bench.write("image.bin", image);
    program_result_t r = bench.run({"-t", "saml11", "-p", "-v", "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, "") << probe;
    EXPECT_EQ(r.status, 0);
  }
  struct {
    size_t size;
    const char *err;
  } cases[] = {
      {512, "Error: NVMCTRL row write at address 0x00000000 failed (NVMCTRL INTFLAG = 0x09: NVME)\n"},
      {256, "Error: NVMCTRL row write at address 0x00000000 failed (NVMCTRL INTFLAG = 0x09: NVME)\n"},
      {768, "Error: NVMCTRL row write at address 0x00000000 failed (NVMCTRL INTFLAG = 0x09: NVME)\n"},
  };
  for (const auto &c : cases) {
    e2e_bench bench("probe hid\nchip saml1x worn=1\n");
    bench.write("image.bin", e2e_image(c.size));
    program_result_t r = bench.run({"-b", "-t", "saml11", "-p", "-f", bench.path("image.bin")});
    EXPECT_EQ(r.err, c.err) << c.size;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("done."), std::string::npos) << r.out;
  }
}

// The BootROM's full chip erase of a 512 KB part takes seconds (row by row), longer than 10000
// reads of a high-speed probe: the answer is awaited by time. Its key words are handed over one
// at a time, each once BCCD0 shows it taken, on the fastest link too.
TEST(E2eSaml1x, TheBootRomIsWaitedForOnAFastProbe) {
  e2e_bench bench(std::string("probe bulk packets=4\nchip saml1x id=0x20870000 flash_kb=512 state=chip.state ce_key=") +
                  KEY + "\n");
  bench.write("image.bin", e2e_image(1024));
  ASSERT_EQ(bench.run({"-t", "pic32cm_ls", "-p", "-f", bench.path("image.bin")}).status, 0);
  program_result_t r = bench.run({"-b", "-t", "pic32cm_ls", "-e"}, {std::string("VORN_CHIP_ERASE_KEY=") + KEY});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "pic32cm_ls", "-r", "-z", "1024", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bench.read("back.bin"), std::string(1024, '\xFF'));
}

// A Boot Configuration Row with CEKEY2 zero and BCWEN clear leaves the chip without a full chip
// erase for ever: such a write, whatever its form and section, is refused at selection unless
// VORN_ALLOW_PERMANENT is exactly 1; a lock of a chip so configured too.
TEST(E2eSaml1x, ABocorWithoutAFullChipEraseIsRefused) {
  const std::string cekey2_zero = "w1,415:384,0;w1,447:416,0;w1,479:448,0;w1,511:480,0";
  const std::string refused =
      "Error: this write makes the chip erase impossible for ever (BOCOR: CEKEY2 zero with BCWEN clear); set "
      "VORN_ALLOW_PERMANENT=1 to write it\n";
  std::string closed_row(256, '\xFF');
  std::fill(closed_row.begin() + 0x30, closed_row.begin() + 0x40, '\0');
  closed_row[6] = '\xFD';
  struct {
    const char *target;
    std::string fuses;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"saml11", cekey2_zero + ";w1,49,0", {}, refused},
      {"saml11", "w3,49,0;w3,415:384,0;w3,447:416,0;w3,479:448,0;w3,511:480,0", {}, refused},
      {"saml11", "w1,*,closed.bin", {}, refused},
      {"saml11", cekey2_zero + ";w1,49,0", {"VORN_ALLOW_PERMANENT=yes"}, refused},
      // Each command writes the row: the one in between would be stored.
      {"saml11", cekey2_zero + ";w1,49,0;w1,415:384,1", {}, refused},
      {"saml11", cekey2_zero, {}, ""},
      {"saml11", "w1,49,0", {}, ""},
      {"saml10", "w1,*,closed.bin", {}, ""},  // its chip erase takes no key
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fuses);
    e2e_bench bench(std::string("probe hid\nchip saml1x state=chip.state") +
                    (std::string(c.target) == "saml10" ? " id=0x20840000" : "") + "\ntranscript t.txt\n");
    bench.write("closed.bin", closed_row);
    std::vector<std::string> env = c.env;
    env.push_back("VORN_CHIP_ERASE_KEY=");
    program_result_t r = bench.run({"-t", c.target, "-e", "-F", c.fuses}, env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    if (c.err.empty()) continue;
    for (const std::string &request : bench.requests("t.txt"))  // no chip erase began
      EXPECT_EQ(request.find("0d e2 47 42 44"), std::string::npos);
    r = bench.run({"-t", c.target, "-F", "r1,511:480,;r1,49,"});
    EXPECT_EQ(r.out, "0xffffffff (4294967295)\n0x1 (1)\n");
  }

  // Allowed, the row is written and the chip keeps it for good: every later erase is refused,
  // and a lock is judged closing for good.
  e2e_bench bench("probe hid\nchip saml1x state=chip.state\n");
  bench.write("closed.bin", closed_row);
  program_result_t r = bench.run({"-t", "saml11", "-F", "w1,*,closed.bin"}, {"VORN_ALLOW_PERMANENT=1"});
  EXPECT_EQ(r.err, "Warning: this write makes the chip erase impossible for ever (BOCOR: CEKEY2 zero with BCWEN "
                   "clear) (allowed by VORN_ALLOW_PERMANENT=1)\n");
  EXPECT_EQ(r.status, 0);
  for (const char *key : {"VORN_CHIP_ERASE_KEY=", "VORN_CHIP_ERASE_KEY=0,0,0,0"}) {
    r = bench.run({"-t", "saml11", "-u"}, {key});
    EXPECT_EQ(r.err,
              "Error: invalid BootROM response 0x41, expected 0x21 (the chip refused the chip-erase key; see "
              "VORN_CHIP_ERASE_KEY)\n");
  }
  r = bench.run({"-t", "saml11", "-k"});
  EXPECT_EQ(r.err, LOCK_REFUSED);
  EXPECT_EQ(r.status, 1);
  r = bench.run({"-t", "saml11", "-F", "r0,:"});  // not locked
  EXPECT_EQ(r.status, 0);
}

// At DAL 0 the debugger cannot reach the BOCOR to write a key back: a lock of a chip whose CEKEY2
// is zero closes it for good, BCWEN set or not, and so does a write of such a key in a run that
// locks (its DAL 0 comes with the next reset, after the write). A key of zeros is harmless on a
// chip that stays open.
TEST(E2eSaml1x, ALockOfAChipWithoutAFullChipEraseIsRefused) {
  const std::string cekey2_zero = "w1,415:384,0;w1,447:416,0;w1,479:448,0;w1,511:480,0";
  struct {
    const char *chip;
    std::vector<std::string> args;
    std::string err;
    bool locked;  // afterwards
  } cases[] = {
      {"ce_key=0,0,0,0", {"-k"}, LOCK_REFUSED, false},
      {"ce_key=0,0,0,0", {"-p", "-f", "image.bin", "-k"}, LOCK_REFUSED, false},
      {"", {"-k", "-F", cekey2_zero},
       "Error: this write closes the chip for good with this run's lock (BOCOR: CEKEY2 zero, so no chip erase can "
       "open it again); set VORN_ALLOW_PERMANENT=1 to write it\n",
       false},
      {"", {"-F", cekey2_zero}, "", false},
      {"ce_key=0,0,0,1", {"-k"}, "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip + (" " + c.args[0]));
    e2e_bench bench(std::string("probe hid\nchip saml1x state=chip.state ") + c.chip + "\n");
    bench.write("image.bin", e2e_image(256));
    std::vector<std::string> args = {"-t", "saml11"};
    for (const std::string &arg : c.args) args.push_back(arg == "image.bin" ? bench.path(arg) : arg);
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    r = bench.run({"-t", "saml11", "-r", "-z", "256", "-f", bench.path("back.bin")});
    EXPECT_EQ(r.status, c.locked ? 1 : 0);
    if (!c.err.empty()) {
      EXPECT_EQ(bench.read("back.bin"), std::string(256, '\xFF'));  // nothing was programmed
    }
  }
}

// Below full debug access the BOCOR cannot be read at selection: a lock from DAL 1 cannot be
// judged and is refused, unless the run erases the chip first (which gives the shipped row
// back); from DAL 0 it closes nothing more. A write of the row in a run that erases first is
// judged on the erased row, with no park before the erase (a BootROM that refuses to park is
// erased and then takes the row).
TEST(E2eSaml1x, JudgedOnTheRowTheFuseCommandsWillFind) {
  {
    e2e_bench bench("probe hid\nchip saml1x state=chip.state\n");
    ASSERT_EQ(bench.run({"-t", "saml11", "-F", "w2,87:80,0x00"}).status, 0);
    program_result_t r = bench.run({"-t", "saml11", "-u", "-F", "w1,49,0"}, NO_KEY);
    EXPECT_EQ(r.err, "Warning: BootROM indicated an error (STATUS = 0xec000042), still trying to erase\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bench.run({"-t", "saml11", "-F", "r1,49,"}).out, "0x0 (0)\n");
  }
  std::string closed_row(256, '\xFF');
  std::fill(closed_row.begin() + 0x30, closed_row.begin() + 0x40, '\0');
  closed_row[6] = '\xFD';
  struct {
    const char *dal;
    std::vector<std::string> args;
    std::string err;  // the start of the error, or empty for none
  } cases[] = {
      {"1", {"-k"}, "Error: this lock may close the chip for good (at DAL 1 the BOCOR cannot be read"},
      {"1", {"-u", "-k"}, ""},
      {"0", {"-u", "-k"}, ""},
      {"0", {"-k"}, "Error: invalid response during transfer"},  // NVMCTRL is closed at DAL 0
      {"1", {"-u", "-F", "w1,*,closed.bin"}, "Error: this write makes the chip erase impossible for ever"},
      {"1", {"-u", "-F", "w1,49,0"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e_bench bench(std::string("probe hid\nchip saml1x state=chip.state dal=") + c.dal + "\n");
    bench.write("closed.bin", closed_row);
    std::vector<std::string> args = {"-t", "saml11"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    program_result_t r = bench.run(args, NO_KEY);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.dal << " " << r.err;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
  }
}

TEST(E2eSaml1x, HelpText) {
  e2e_bench bench("probe hid\n");
  program_result_t r = bench.run({"-h", "-t", "pic32cm_ls"});
  EXPECT_EQ(r.status, 0);
  size_t body = r.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2),
            "Fuses:\n  This device has two fuse sections (256 bytes each) represented by the following indexes:\n"
            "    0 - User Row, update CRC\n    1 - Boot Configuration Row, update CRC and hash\n"
            "    2 - User Row, update only specified data\n    3 - Boot Configuration, update only specified data\n");
}

}  // namespace
