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
