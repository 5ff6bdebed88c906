// vorn-sim with an STM32G4, an STM32WB55 or a PY32F0 on the bench, command line to exit status,
// each chip carried from one run to the next in its state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

// Drives the simulator through whole command lines and compares standard output, standard error
// and exit status with exact expected text. A bench object holds the probe and chip description
// plus the image files, and a test calls run on it several times. Where the description names a
// state file, the chip's flash and option bytes pass from one run to the next, so the order of
// runs within a test matters. Rewriting the bench file between runs with power_on added brings
// stored option bytes into force. Runs with -b print the probe preamble and progress, while runs
// without it print just data, if any.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";
// Goes to standard error, so it is expected with or without -b, and the run that prints it still
// exits with 0.
constexpr const char *WARNING = "Warning: the new option bytes take effect at the next power-on or option reload\n";

// Stands for erased flash, which reads as 0xFF, and pads expected read-backs around an image.
std::string ff(size_t n) { return std::string(n, '\xFF'); }

// Uses EXPECT rather than ASSERT, so one failing run shows its output, error text and status
// together and the test goes on to its next run.
void expect_run(const program_result_t &r, const std::string &out, const std::string &err, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

// Both bank modes of a 512 KB part, the image across the boundary of the banks.
TEST(E2eStm32g4, EraseProgramVerifyAndReadBackInBothBankModes) {
  // The dots follow from 5000 bytes at 0x3F000. Dual bank mode has 2 KB pages, so three are
  // programmed (0x3F000, 0x3F800, 0x40000); single bank mode has 4 KB pages, so two are.
  // Verification shows one dot fewer, as the last, partly filled page gets none: 5000 / 2048 gives
  // 2 and 5000 / 4096 gives 1.
  struct Case {
    const char *dbank;
    const char *mode;
    const char *program;  // one dot per page
    const char *verify;   // one dot per page compared
  };
  for (const Case &c : {Case{"1", "dual", "...", ".."}, Case{"0", "single", "..", "."}}) {
    e2e_bench bench(std::string("probe hid\nchip stm32g4 dbank=") + c.dbank + " state=chip.state\n");
    std::string img = e2e_image(5000);
    bench.write("image.bin", img);
    program_result_t r =
        bench.run({"-b", "-t", "stm32g4", "-e", "-p", "-v", "-o", "0x3F000", "-f", bench.path("image.bin")});
    // The three dots after each verb in the expected text belong to the message itself; the page
    // dots of the case come after them.
    std::string head = std::string(PREAMBLE) + "Target: STM32G471/73/74/83/84\nFlash size: 524288 bytes (" + c.mode +
                       " bank mode)\n";
    expect_run(r, head + "Erasing... done.\nProgramming..." + c.program + " done.\nVerification..." + c.verify +
                      " done.\n",
               "", 0);

    // Reads 0x1000 bytes before the image and on past its end, which shows that the neighbouring
    // flash stayed erased. The tail is 0x4000 - 0x1000 - 5000 = 7288 bytes.
    r = bench.run({"-t", "stm32g4", "-r", "-o", "0x3E000", "-z", "0x4000", "-f", bench.path("back.bin")});
    expect_run(r, "", "", 0);
    EXPECT_EQ(bench.read("back.bin"), ff(0x1000) + img + ff(0x4000 - 0x1000 - 5000));
  }
}

// A 256 KB dual-bank part: bank 2 at 0x08040000 after a gap of 128 KB. The image's file offsets
// are addresses; its 256 KB of data go to both banks, the gap is skipped and reads back as 0xFF.
TEST(E2eStm32g4, SmallerDualBankPartsAreAddressedAcrossTheGap) {
  e2e_bench bench("probe hid\nchip stm32g4 flash_kb=256 state=chip.state\n");
  // Each bank is 0x20000 bytes. The second is generated one byte longer and loses its first byte,
  // so its length stays right while its content starts one byte later in the sequence.
  std::string bank1 = e2e_image(0x20000), bank2 = e2e_image(0x20001).substr(1);
  std::string img = bank1 + ff(0x20000) + bank2;
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-t", "stm32g4", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  expect_run(r, "", "", 0);
  // With neither -o nor -z the read covers the default range, from 0 to the end of bank 2 at
  // 0x60000, so the file is 384 KB for 256 KB of flash.
  r = bench.run({"-t", "stm32g4", "-r", "-f", bench.path("back.bin")});
  expect_run(r, "", "", 0);
  EXPECT_EQ(bench.read("back.bin"), img);

  // Data in the gap: refused before anything is erased, naming its first address.
  bench.write("gap.bin", bank1 + ff(0x100) + "\x5A" + ff(8));
  // The 0x5A sits at offset 0x20000 + 0x100 = 0x20100, hence address 0x08020100 in the message.
  // The 0xFF bytes in front of it are also in the gap but are accepted.
  r = bench.run({"-t", "stm32g4", "-e", "-p", "-f", bench.path("gap.bin")});
  expect_run(r, "",
             "Error: the image holds data in the gap between the banks, first at 0x08020100; it must hold 0xFF "
             "there\n",
             1);
  // Bank 2 still holds the earlier image although -e was given, so the refusal came before the
  // erase.
  r = bench.run({"-t", "stm32g4", "-r", "-o", "0x40000", "-z", "0x800", "-f", bench.path("back.bin")});
  expect_run(r, "", "", 0);
  EXPECT_EQ(bench.read("back.bin"), bank2.substr(0, 0x800));
}

TEST(E2eStm32g4, OptionRegistersThroughFuses) {
  e2e_bench bench("probe hid\nchip stm32g4 state=chip.state\n");
  const std::string head = std::string(PREAMBLE) +
                           "Target: STM32G471/73/74/83/84\nFlash size: 524288 bytes (dual bank mode)\nFuses:\n";
  // Section bytes are printed lowest first: 0xaa 0xf8 0xef 0xff is the word 0xFFEFF8AA, and bits
  // 23:16 are the third byte.
  program_result_t r = bench.run({"-b", "-t", "stm32g4", "-F", "r0,:;r3,:"});
  expect_run(r,
             head + "  reading 4 byte(s) from section 0: 0xaa 0xf8 0xef 0xff \n"
                    "  reading 4 byte(s) from section 3: 0xff 0x00 0x00 0x00 \ndone.\n",
             "", 0);

  // The sections are the option bytes stored: a change shows at once, and comes into force at
  // the next power-on, not at the reset of the next run. Each write starts from the stored
  // bytes, so the changes of runs before the power-on add up (DBANK and PCROP1SR, then bits 19
  // and 23), those of other sections included.
  r = bench.run({"-b", "-t", "stm32g4", "-F", "w0,22,0;v0,22,0;w1,7:0,0x12"});
  // Two sections are written in this run, but the warning is expected once. The verify in the same
  // command list passes because it compares with the stored bytes, not with those in force.
  expect_run(r,
             head + "  writing value 0x0 to bit 22 in section 0: OK\n  verifying bit 22 from section 0: OK\n"
                    "  writing value 0x12 to bits 7:0 in section 1: OK\ndone.\n",
             WARNING, 0);
  r = bench.run({"-b", "-t", "stm32g4", "-F", "w0,19,0"});
  expect_run(r, head + "  writing value 0x0 to bit 19 in section 0: OK\ndone.\n", WARNING, 0);
  r = bench.run({"-t", "stm32g4", "-F", "w0,23,0"});
  expect_run(r, "", WARNING, 0);
  // The bench file is read anew by each run, so replacing it changes the next run while chip.state
  // keeps the option bytes written so far.
  bench.write("bench", "probe hid\nchip stm32g4 state=chip.state power_on\n");
  r = bench.run({"-b", "-t", "stm32g4", "-F", "v0,22,0;v0,19,0;v0,23,0;v1,7:0,0x12;r0,:"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The common head no longer fits, since clearing DBANK changes the bank mode it names; the
  // output is therefore searched for the parts that matter.
  EXPECT_NE(r.out.find("(single bank mode)"), std::string::npos) << r.out;
  // The third byte collects the three writes: 0xef with bit 22 cleared is 0xaf, with bit 19
  // cleared 0xa7, and with bit 23 cleared 0x27.
  EXPECT_NE(r.out.find("section 0: 0xaa 0xf8 0x27 0xff \n"), std::string::npos) << r.out;

  // Sections run from 0 to 10 on this family, so 11 is the first number past the end.
  r = bench.run({"-t", "stm32g4", "-F", "r11,:"});
  expect_run(r, "", "Error: requested section (11) does not exist on the target\n", 1);
}

// RDP level 2 closes the chip for good: refused at selection, before anything is written,
// unless VORN_ALLOW_PERMANENT=1; level 1 is not guarded.
// A part without a second bank has no option bytes of bank 2: its bank-1 sections come from the
// option area, bank 2's are its reserved registers.
TEST(E2eStm32g4, PartsWithOneBankKeepTheirOptionBytesInBank1Alone) {
  e2e_bench bench("probe hid\nchip stm32g4 idcode=0x10006468 state=chip.state\n");
  expect_run(bench.run({"-t", "stm32g4", "-F", "w0,19,0"}), "", WARNING, 0);
  // Mixes a bank 2 section with a bank 1 section in one list: the write to section 6 must neither
  // fail the run nor disturb what section 3 stores.
  expect_run(bench.run({"-t", "stm32g4", "-F", "w6,14:0,0x12;w3,7:0,0x04"}), "", WARNING, 0);
  bench.write("bench", "probe hid\nchip stm32g4 idcode=0x10006468 state=chip.state power_on\n");
  // The third byte 0xa7 has bit 19 cleared by the first run. Bit 22 is clear as well, though no
  // write here touched it, so this part does not start from the 0xef of the default chip.
  expect_run(bench.run({"-t", "stm32g4", "-F", "r0,:;r3,:"}), "0xaa 0xf8 0xa7 0xff \n0x04 0x00 0x00 0x00 \n", "", 0);
}

TEST(E2eStm32g4, ReadProtectionLevel2OnlyWhenAllowed) {
  e2e_bench bench("probe hid\nchip stm32g4 state=chip.state\n");
  const std::string refused =
      "Error: this write makes the read protection permanent (OPTR: RDP level 2, 0xCC; the debug port closes for "
      "good); set VORN_ALLOW_PERMANENT=1 to write it\n";
  // The harmless write to bit 23 comes first in the list and must not happen either; the read
  // below still finds 0xef in the third byte.
  expect_run(bench.run({"-t", "stm32g4", "-F", "w0,23,0;w0,7:0,0xCC"}), "", refused, 1);
  // Neither half alone is 0xCC, but together they make it, so the guard has to judge the combined
  // result. A value of "yes" does not count as permission.
  expect_run(bench.run({"-t", "stm32g4", "-F", "w0,7:4,0xC;w0,3:0,0xC"}, {"VORN_ALLOW_PERMANENT=yes"}), "", refused,
             1);
  expect_run(bench.run({"-t", "stm32g4", "-F", "r0,:"}), "0xaa 0xf8 0xef 0xff \n", "", 0);
  // A byte that is neither 0xAA nor 0xCC means level 1. The bench has no power_on, so the level is
  // stored but not yet in force for the run that follows.
  expect_run(bench.run({"-t", "stm32g4", "-F", "w0,7:0,0xBB"}), "", WARNING, 0);
  // Permission turns the error into a warning, printed ahead of the usual one about option bytes.
  // The read in the same list already shows the stored 0xcc.
  expect_run(bench.run({"-t", "stm32g4", "-F", "w0,7:0,0xCC;r0,:"}, {"VORN_ALLOW_PERMANENT=1"}),
             "0xcc 0xf8 0xef 0xff \n",
             "Warning: this write makes the read protection permanent (OPTR: RDP level 2, 0xCC; the debug port closes "
             "for good) (allowed by VORN_ALLOW_PERMANENT=1)\n" +
                 std::string(WARNING),
             0);
}

TEST(E2eStm32wb55, ProgramsUpToTheSecureAreaAndNoFurther) {
  // The secure area starts at page 0x20, and with 4 KB pages that leaves 0x20 * 0x1000 = 0x20000 =
  // 131072 accessible bytes out of 1 MB.
  e2e_bench bench("probe hid\nchip stm32wb55 sfsa=0x20 state=chip.state\n");
  std::string img = e2e_image(0x3000);
  bench.write("image.bin", img);
  // The image ends at 0x1D000 + 0x3000 = 0x20000, exactly on the limit, so it must be accepted.
  // Its three pages give the three marks after the message's own dots.
  program_result_t r =
      bench.run({"-b", "-t", "stm32wb55", "-e", "-p", "-v", "-o", "0x1D000", "-f", bench.path("image.bin")});
  const std::string head = std::string(PREAMBLE) +
                           "Target: STM32WB55/35\nTotal flash size: 1048576 bytes\nAccessible due to SFSA: 131072 bytes\n";
  expect_run(r, head + "Erasing... done.\nProgramming....,. done.\nVerification... done.\n", "", 0);

  // Without -z the read stops at the secure area, not at the end of the flash: 0x20000 - 0x1C000 =
  // 0x4000 bytes, one erased page and then the image.
  r = bench.run({"-t", "stm32wb55", "-r", "-o", "0x1C000", "-f", bench.path("back.bin")});
  expect_run(r, "", "", 0);
  EXPECT_EQ(bench.read("back.bin"), ff(0x1000) + img);

  bench.write("big.bin", e2e_image(0x4000));
  // One page more than before ends at 0x21000, beyond the limit.
  r = bench.run({"-t", "stm32wb55", "-p", "-o", "0x1D000", "-z", "0x4000", "-f", bench.path("big.bin")});
  expect_run(r, "", "Error: file is too big for the selected target\n", 1);
  // The limit itself is already out of range as a start offset, since no accessible byte follows
  // it.
  r = bench.run({"-t", "stm32wb55", "-r", "-o", "0x20000", "-f", bench.path("back.bin")});
  expect_run(r, "", "Error: offset is too big for the selected target\n", 1);
}

TEST(E2eStm32wb55, UnsupportedOperationsSaySo) {
  // No state file is named, because none of these runs relies on what an earlier one did.
  e2e_bench bench("probe hid\nchip stm32wb55 fsd=1\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-k"}, "Error: target_lock() is not implemented yet\n"},
      {{"-u"}, "Error: target_unlock() is not implemented yet\n"},
      {{"-F", "r0,:"}, "Error: target_fuse_read() is not implemented yet\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-t", "stm32wb55"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(bench.run(args), "", c.error, 1);
  }
}

TEST(E2ePy32f0, LockAndUnlockAcrossRuns) {
  e2e_bench bench("probe hid\nchip py32f0 state=chip.state\n");
  std::string img = e2e_image(1000);
  bench.write("image.bin", img);
  const std::string head = std::string(PREAMBLE) + "Target: PY32F002Axx5\n";
  // The lock comes last, after programming and verification, and it is the step that writes option
  // bytes and so brings the warning.
  program_result_t r = bench.run({"-b", "-t", "py32f0", "-p", "-v", "-k", "-f", bench.path("image.bin")});
  expect_run(r, head + "Programming.... done.\nVerification.... done.\nLocking... done.\n", WARNING, 0);

  // The stored option says locked at once; the flash is protected after the next power-on.
  const std::string locked = "Error: target is locked, unlock is necessary\n";
  // No power-on has happened yet, but the tool goes by the stored option and refuses even a
  // verify.
  expect_run(bench.run({"-t", "py32f0", "-v", "-f", bench.path("image.bin")}), "", locked, 1);
  bench.write("bench", "probe hid\nchip py32f0 state=chip.state power_on\n");
  expect_run(bench.run({"-t", "py32f0", "-r", "-f", bench.path("back.bin")}), "", locked, 1);

  // Unlocking alone: the flash is erased as the option is programmed, level 0 at the next power-on.
  bench.write("bench", "probe hid\nchip py32f0 state=chip.state\n");
  r = bench.run({"-b", "-t", "py32f0", "-u"});
  expect_run(r, head + "Unlocking... done.\n", WARNING, 0);
  bench.write("bench", "probe hid\nchip py32f0 state=chip.state power_on\n");
  // The default range is the whole 20 KB, and nothing of the image is left in it.
  r = bench.run({"-t", "py32f0", "-r", "-f", bench.path("back.bin")});
  expect_run(r, "", "", 0);
  EXPECT_EQ(bench.read("back.bin"), ff(20 * 1024));
}

TEST(E2ePy32f0, UnlockEraseProgramVerifyInOneRun) {
  e2e_bench bench("probe hid\nchip py32f0 rdp=0xEE state=chip.state\n");
  std::string img = e2e_image(5000);
  bench.write("image.bin", img);
  // The later steps need an open chip, so the unlock has to take effect within this run. No
  // warning is expected, unlike after -u alone, and the next run reads without a power_on.
  program_result_t r = bench.run({"-b", "-t", "py32f0", "-u", "-e", "-p", "-v", "-f", bench.path("image.bin")});
  expect_run(r,
             std::string(PREAMBLE) +
                 "Target: PY32F002Axx5\nUnlocking... done.\nErasing... done.\nProgramming..... done.\n"
                 "Verification..... done.\n",
             "", 0);
  // 5120 bytes are 120 more than the image holds, so the end of the read shows erased flash.
  r = bench.run({"-t", "py32f0", "-r", "-z", "5120", "-f", bench.path("back.bin")});
  expect_run(r, "", "", 0);
  EXPECT_EQ(bench.read("back.bin"), img + ff(120));
}

TEST(E2ePy32f0, FourOptionSections) {
  e2e_bench bench("probe hid\nchip py32f0 idcode=0x20220064 state=chip.state\n");
  program_result_t r = bench.run({"-t", "py32f0", "-F", "r0,:;r1,:;r2,:;r3,:"});
  // The upper half of each word is the complement of the lower: 0xaa 0xf0 is followed by 0x55
  // 0x0f.
  expect_run(r,
             "0xaa 0xf0 0x55 0x0f \n"
             "0xe0 0xff 0x1f 0x00 \n"
             "0xff 0xff 0x00 0x00 \n"
             "0xff 0xff 0x00 0x00 \n",
             "", 0);
  // The command gives just the low 16 bits; the complement is filled in on the way. 0x1234 is read
  // back as 0x34 0x12 0xcb 0xed, and clearing bit 0 of section 3 sets bit 16, giving 0xfe 0xff
  // 0x01 0x00.
  r = bench.run({"-t", "py32f0", "-F", "w2,15:0,0x1234;v2,15:0,0x1234;w3,0,0"});
  expect_run(r, "", WARNING, 0);
  r = bench.run({"-t", "py32f0", "-F", "r2,:;r3,:"});
  expect_run(r, "0x34 0x12 0xcb 0xed \n0xfe 0xff 0x01 0x00 \n", "", 0);
  r = bench.run({"-t", "py32f0", "-F", "r4,:"});
  expect_run(r, "", "Error: requested section (4) does not exist on the target\n", 1);
}

// An option load that found an error leaves OPTVERR set after every reset: selection clears
// the error flags, so that erase and programming start, and warns that the option bytes may
// not be what they seem.
TEST(E2eStFamilies, OptverrAtStartIsClearedWithAWarning) {
  // The first string is the target name for -t, the second the chip words for the bench file; they
  // differ where a family needs an extra setting.
  const char *const families[][2] = {
      {"stm32g0", "stm32g0"}, {"stm32g4", "stm32g4"}, {"stm32wb55", "stm32wb55 fsd=1"}, {"py32f0", "py32f0"}};
  for (const auto &f : families) {
    SCOPED_TRACE(f[0]);
    e2e_bench bench(std::string("probe hid\nchip ") + f[1] + " optverr=1 state=chip.state\n");
    bench.write("image.bin", e2e_image(3000));
    program_result_t r = bench.run({"-t", f[0], "-e", "-p", "-v", "-f", bench.path("image.bin")});
    expect_run(r, "",
               "Warning: FLASH_SR = 0x00008000: OPTVERR says the last option load found an error, so the option bytes "
               "may not be what they seem\n",
               0);
  }
}

TEST(E2eStFamilies, HelpTexts) {
  // The bench has a probe but no chip, so the help must come out without one.
  e2e_bench bench("probe hid\n");
  struct Case {
    const char *name;
    std::string help;
  };
  const Case cases[] = {
      {"stm32g4",
       "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
       "     0 - OPTR     (Option register)\n"
       "     1 - PCROP1SR (Bank 1 PCROP start address register)\n"
       "     2 - PCROP1ER (Bank 1 PCROP end address register)\n"
       "     3 - WRP1AR   (Bank 1 WRP area A address register)\n"
       "     4 - WRP1BR   (Bank 1 WRP area B address register)\n"
       "     5 - SEC1R    (Bank 1 securable memory area)\n"
       "     6 - PCROP2SR (Bank 2 PCROP start address register)\n"
       "     7 - PCROP2ER (Bank 2 PCROP end address register)\n"
       "     8 - WRP2AR   (Bank 2 WRP area A address register)\n"
       "     9 - WRP2BR   (Bank 2 WRP area B address register)\n"
       "    10 - SEC2R    (Bank 2 securable memory area)\n"
       "Flash:\n"
       "  On the dual-bank parts below 512 KB bank 2 starts at 0x08040000, after a gap: offsets are\n"
       "  addresses minus 0x08000000 up to the end of bank 2 (the default range covers both banks),\n"
       "  the gap is skipped, an image must hold 0xFF there and a read fills it with 0xFF.\n"},
      {"stm32wb55",
       "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
       "    0 - OPTR (option register)\n"
       "    1 - PCROP1ASR (PCROP area A start address register)\n"
       "    2 - PCROP1AER (PCROP area A end address register)\n"
       "    3 - PCROP1BSR (PCROP area B start address register)\n"
       "    4 - PCROP1BER (PCROP area B end address register)\n"
       "    5 - WRP1AR (WRP area A address register)\n"
       "    6 - WRP1BR (WRP area B address register)\n"
       "    7 - IPCCBR (IPCC mailbox data buffer address register)\n"
       "    8 - SFR (Secure flash memory start address register)\n"
       "    9 - SRRVR (Secure SRAM2 start address and CPU2 reset vector register)\n"},
      {"py32f0",
       "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
       "    0 - OPTR (User Options)\n"
       "    1 - SDKR (Software Design Kit Protection)\n"
       "    2 - BTCR (Boot Control, only for PY32F002B)\n"
       "    3 - WRPR (Write Protection)\n"},
  };
  for (const Case &c : cases) {
    program_result_t r = bench.run({"-h", "-t", c.name});
    EXPECT_EQ(r.status, 0);
    size_t body = r.out.find("\n\n");
    // Has to stop the test here: npos + 2 wraps round to 1, and the comparison would run on the
    // wrong text.
    ASSERT_NE(body, std::string::npos);
    // Compares from the first blank line to the very end, so the general part above it may change
    // freely but nothing may follow the family's own text.
    EXPECT_EQ(r.out.substr(body + 2), c.help) << c.name;
  }
}

}  // namespace
