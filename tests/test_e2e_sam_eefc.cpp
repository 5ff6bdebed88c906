// vorn-sim with the EEFC chips on the bench (SAM3X/A/U, SAM G/SAM4, SAM E7x), command line to
// exit status, the chip carried from one run to the next in its state file.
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

const std::string SECURED =
    "the chip refuses the debugger as a secured chip does: only its ERASE pin, held high while powered, clears the "
    "security bit (GPNVM bit 0, set by a lock), erasing the flash too";

std::string legacy_warning(const std::string &name) {
  return "Warning: specifying '" + name + "' as a target name is deprecated; see '-t list' for a list of supported "
         "targets\n";
}

// Erase, program and verify in one run, read back in the next under the legacy name: one
// device of each family, with one bank and with two (the image across the bank boundary).
TEST(E2eSamEefc, EraseProgramVerifyAndReadBack) {
  struct {
    const char *chip;
    const char *name;
    const char *legacy;
    const char *offset;
    size_t image;
    size_t read;  // bytes read back from the offset
    std::string target;
    std::string program_dots, verify_dots;
  } cases[] = {
      {"sam3x", "sam3x", "atmel_cm3", "0x3FF00", 600, 768, "Target: ATSAM3X8E\n", "...", "..."},
      {"sam3u id=0x280A0761 banks=1", "sam3u", "atmel_cm3", "0x1FD00", 768, 768, "Target: ATSAM3U2C\n", "...",
       "..."},
      {"sam4", "sam4s", "atmel_cm4", "0x2000", 1000, 8192, "Target: SAM4S16C (Rev A)\n", ".,..", ".."},
      {"sam4 id=0x29A70EE1 banks=2", "sam4sd", "atmel_cm4", "0xFE000", 0x2200, 0x4000, "Target: SAM4SD32C (Rev B)\n",
       "..," + std::string(17, '.'), std::string(17, '.')},
      {"same70", "same70", "atmel_cm7", "0", 513, 8192, "Target: SAM E70Q21 (Rev A)\n", ".,..", ".."},
      {"same70 id=0xA10D0A01 exid=0 bank_kb=512", "same70", "atmel_cm7", "0x7E000", 0, 8192,
       "Target: SAM E70J19 (Rev B)\n", ",", ""},  // an empty image at the last 8 KB
  };
  for (const auto &c : cases) {
    e2e_bench bench(std::string("probe hid\nchip ") + c.chip + " state=chip.state\n");
    std::string img = e2e_image(c.image);
    bench.write("image.bin", img);
    program_result_t r =
        bench.run({"-b", "-t", c.name, "-e", "-p", "-v", "-o", c.offset, "-f", bench.path("image.bin")});
    EXPECT_EQ(r.out, PREAMBLE + c.target + "Erasing... done.\nProgramming..." + c.program_dots +
                         " done.\nVerification..." + c.verify_dots + " done.\n")
        << c.chip;
    EXPECT_EQ(r.err, c.image ? "" : "Warning: the image is empty; nothing to program\n") << c.chip;
    EXPECT_EQ(r.status, 0) << c.chip;

    r = bench.run({"-t", c.legacy, "-r", "-o", c.offset, "-z", std::to_string(c.read), "-f", bench.path("back.bin")});
    EXPECT_EQ(r.err, legacy_warning(c.legacy)) << c.chip;
    EXPECT_EQ(r.status, 0) << c.chip;
    EXPECT_EQ(bench.read("back.bin"), img + std::string(c.read - c.image, '\xFF')) << c.chip;
  }
}

// A lock closes the chip from the next run on, an unlock included, and selection says why and
// what opens it again: only the ERASE pin, with the flash and the GPNVM bits erased.
TEST(E2eSamEefc, LockedChipIsClosedUntilTheErasePin) {
  struct {
    const char *chip;
    const char *name;
    const char *target;
  } cases[] = {
      {"sam3x", "sam3x", "Target: ATSAM3X8E\n"},
      {"sam4", "sam4s", "Target: SAM4S16C (Rev A)\n"},
      {"same70", "same70", "Target: SAM E70Q21 (Rev A)\n"},
  };
  for (const auto &c : cases) {
    e2e_bench bench(std::string("probe hid\nchip ") + c.chip + " state=chip.state\n");
    bench.write("erase_pin", std::string("probe hid\nchip ") + c.chip + " state=chip.state erase_pin=1\n");
    bench.write("image.bin", e2e_image(4096));
    // The fuse read right after the lock finds the security bit set: the lock waited for it.
    program_result_t r = bench.run({"-b", "-t", c.name, "-p", "-k", "-f", bench.path("image.bin"), "-F", "r0,0,"});
    EXPECT_EQ(r.status, 0) << c.chip << r.err;
    EXPECT_NE(r.out.find("Locking... done.\nFuses:\n  reading bit 0 from section 0: 0x1 (1)\n"), std::string::npos)
        << r.out;

    for (std::vector<std::string> args : {std::vector<std::string>{"-r", "-z", "8192", "-f", bench.path("back.bin")},
                                          std::vector<std::string>{"-u"}}) {
      args.insert(args.begin(), {"-t", c.name});
      r = bench.run(args);
      EXPECT_EQ(r.err, "Error: invalid response during transfer (count = 2/3, status = 4) (" + SECURED + ")\n")
          << c.chip;
      EXPECT_EQ(r.status, 1);
    }

    std::vector<std::string> args = {"/usr/bin/env", "VORN_SIM_BENCH=" + bench.path("erase_pin"), VORN_SIM_PATH, "-b",
                                     "-t", c.name, "-e"};
    r = run_program("/usr/bin/env", std::vector<std::string>(args.begin() + 1, args.end()));
    EXPECT_EQ(r.out, PREAMBLE + std::string(c.target)) << c.chip;
    EXPECT_EQ(r.err, "Error: Cannot read flash descriptor, check Erase pin state\n") << c.chip;

    r = bench.run({"-t", c.name, "-r", "-z", "8192", "-f", bench.path("back.bin")});
    EXPECT_EQ(r.err, "") << c.chip;
    EXPECT_EQ(bench.read("back.bin"), std::string(8192, '\xFF')) << c.chip;
    r = bench.run({"-t", c.name, "-F", "r0,0,"});
    EXPECT_EQ(r.out, "0x0 (0)\n") << c.chip;
  }
}

// A FAULT once the chip is identified is no sign of a secured chip: the engine's message alone.
TEST(E2eSamEefc, FaultAfterIdentificationCarriesNoSecuredNote) {
  struct {
    const char *chip;
    const char *name;
    const char *fault;
  } cases[] = {
      {"sam3x", "sam3x", "fault fault=1 at=0x400E0A04"},  // the first GETD
      {"sam4", "sam4s", "fault fault=1 at=0x400E0A04"},
      {"same70", "same70", "fault fault=1 at=0x400E0C04"},
  };
  for (const auto &c : cases) {
    e2e_bench bench(std::string("probe hid\nchip ") + c.chip + "\n" + c.fault + "\n");
    program_result_t r = bench.run({"-t", c.name, "-e"});
    EXPECT_EQ(r.err.rfind("Error: invalid response during transfer (", 0), 0u) << c.chip << r.err;
    EXPECT_EQ(r.err.find("secured"), std::string::npos) << c.chip << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(E2eSamEefc, FusesAcrossRuns) {
  e2e_bench bench("probe hid\nchip sam4 id=0x29A70EE1 banks=2 state=chip.state\n");
  program_result_t r = bench.run({"-t", "sam4sd", "-F", "w0,2:1,3;w1,255:224,0x80000001"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = bench.run({"-t", "sam4sd", "-F", "r0,7:0,;r1,255:224,;v1,31:0,0;r0,:,"});
  EXPECT_EQ(r.out, "0x6 (6)\n0x80000001 (2147483649)\n0x06 \n");
  EXPECT_EQ(r.status, 0);

  // The lock bits hold: the first region of bank 1 refuses the program that would erase it.
  bench.write("image.bin", e2e_image(100));
  r = bench.run({"-t", "sam4sd", "-p", "-o", "0x1FE000", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.err, "Error: EEFC at 0x400e0c00: EPA (argument 2034) failed with FLOCKE\n");
  EXPECT_EQ(r.status, 1);

  r = bench.run({"-t", "sam4sd", "-F", "w0,3,1"});
  EXPECT_EQ(r.err, "Error: GPNVM bit 3 cannot be set: the device has no such bit\n");
  EXPECT_EQ(r.status, 1);
  r = bench.run({"-t", "sam4sd", "-F", "r2,:"});
  EXPECT_EQ(r.err, "Error: requested section (2) does not exist on the target\n");
}

TEST(E2eSamEefc, HelpTexts) {
  struct {
    const char *name;
    const char *help;
  } cases[] = {
      {"sam3u", "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n"},
      {"samg55", "Fuses:\n  0 - GPNVM (8 bits)\n  1 - Lock Bits (one bit per 8 KB region)\n"},
      {"samv71", "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n"},
  };
  e2e_bench bench("probe hid\n");
  for (const auto &c : cases) {
    program_result_t r = bench.run({"-h", "-t", c.name});
    EXPECT_EQ(r.status, 0);
    size_t body = r.out.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(r.out.substr(body + 2), c.help) << c.name;
  }
}

// What ends a run on these chips: a descriptor that does not match the device, each FSR error
// bit, and a controller whose FRDY never returns (at its limit in virtual time).
TEST(E2eSamEefc, ControllerErrorsEndTheRun) {
  struct {
    const char *chip;
    std::vector<std::string> first;  // a run before, to set the chip up; empty: none
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {"sam3x descriptor_page=512", {}, {"-t", "sam3x", "-e"}, "Error: Invalid reported page size (512)\n"},
      {"sam4 descriptor_kb=512", {}, {"-t", "sam4s", "-e"}, "Error: Invalid reported Flash size (524288)\n"},
      {"same70 id=0xA1220E00 descriptor_planes=4000000000", {}, {"-t", "samv71", "-e"},
       "Error: Invalid reported plane count (4000000000)\n"},
      {"sam4", {"-t", "sam4s", "-F", "w1,0,1"}, {"-t", "sam4s", "-p", "-f", "image.bin"},
       "Error: EEFC at 0x400e0a00: EPA (argument 2) failed with FLOCKE\n"},
      {"sam4 flash_error=1", {}, {"-t", "sam4s", "-e"},
       "Error: EEFC at 0x400e0a00: EA (argument 0) failed with FLERR\n"},
      {"same70", {}, {"-t", "same70", "-F", "w,9:0,0x300"},
       ""},  // bit 9 is past the nine that are sent; bit 8 exists
      {"sam3u", {}, {"-t", "sam3u", "-F", "w,7,1"},
       "Error: GPNVM bit 7 cannot be set: the device has no such bit\n"},
      {"sam3x stuck_busy=1", {}, {"-t", "sam3x", "-e"},
       "Error: EEFC at 0x400e0a00 EA did not complete in 120000 ms (last status 0x00000000)\n"},
      {"same70 stuck_busy=1", {}, {"-t", "same70", "-k"},
       "Error: EEFC at 0x400e0c00 SGPB did not complete in 5000 ms (last status 0x00000000)\n"},
  };
  for (const auto &c : cases) {
    e2e_bench bench(std::string("probe hid\nchip ") + c.chip + " state=chip.state\n");
    bench.write("image.bin", e2e_image(100));
    if (!c.first.empty()) {
      EXPECT_EQ(bench.run(c.first).status, 0) << c.chip;
    }
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
      if (a == "image.bin") a = bench.path(a);
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.err, c.err) << c.chip;
    EXPECT_EQ(r.status, *c.err ? 1 : 0) << c.chip;
  }
}

}  // namespace
