// vorn-sim with an STM32G0 on the bench, command line to exit status, the chip carried from one
// run to the next in its state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

// Runs vorn-sim on a virtual bench and compares its output, error text and exit status with exact
// strings. Each test builds one e2e_bench and starts the program on it one or more times, so what
// a run leaves in chip.state is what the next run finds. PREAMBLE opens the output expected from
// the action runs with -b; the read-back without -b must print nothing.
constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

const std::string STM32G0_BENCH = "probe hid\nchip stm32g0 state=chip.state\n";

// The dots belong to the expected text: 3000 bytes give one more dot in both the programming and
// the verification line than the 100 bytes of the lock test.
TEST(E2eStm32g0, EraseProgramVerifyAndReadBack) {
  e2e_bench bench(STM32G0_BENCH);
  std::string img = e2e_image(3000);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "stm32g0", "-e", "-p", "-v", "-o", "0x800", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: STM32G071/81\n"
                       "Erasing... done.\n"
                       "Programming..... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "stm32g0", "-r", "-z", "0x2000", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The 0x2000 bytes read are 2048 erased bytes below the offset, the 3000 of the image and 3144
  // erased bytes after it, so a write outside the image's range would show.
  EXPECT_EQ(bench.read("back.bin"), std::string(0x800, '\xFF') + img + std::string(0x2000 - 0x800 - 3000, '\xFF'));
}

// The lock fails after its progress text is out, so the output ends in "Locking..." with no
// "done." and no line end.
TEST(E2eStm32g0, LockStopsTheRunAfterTheFlashActions) {
  e2e_bench bench(STM32G0_BENCH);
  std::string img = e2e_image(100);
  bench.write("image.bin", img);
  program_result_t r = bench.run({"-b", "-t", "stm32g0", "-p", "-v", "-k", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: STM32G071/81\n"
                       "Programming.... done.\n"
                       "Verification... done.\n"
                       "Locking...");
  EXPECT_EQ(r.err, "Error: target_lock() is not implemented yet\n");
  EXPECT_EQ(r.status, 1);

  // Nothing is rolled back: the image stays programmed.
  EXPECT_EQ(bench.run({"-t", "stm32g0", "-v", "-f", bench.path("image.bin")}).status, 0);
}

// This bench names no state file; the protection level comes from its description. The target is
// still identified before the read is refused.
TEST(E2eStm32g0, ReadOutProtectionNeedsAnUnlockTheDriverDoesNotHave) {
  e2e_bench bench("probe hid\nchip stm32g0 rdp=0xBB\n");
  program_result_t r = bench.run({"-b", "-t", "stm32g0", "-r", "-f", bench.path("back.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: STM32G071/81\n");
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = bench.run({"-t", "stm32g0", "-u", "-e"});
  EXPECT_EQ(r.err, "Error: target_unlock() is not implemented yet\n");
  EXPECT_EQ(r.status, 1);
}

TEST(E2eStm32g0, HelpTextListsTheOptionByteSections) {
  e2e_bench bench(STM32G0_BENCH);
  program_result_t r = bench.run({"-h", "-t", "stm32g0"});
  EXPECT_EQ(r.status, 0);
  // The first blank line ends the general help. The assertion must stop the test when there is
  // none, because npos + 2 wraps round to 1 and substr would return misleading text.
  size_t body = r.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(r.out.substr(body + 2),
            "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
            "    0 - OPTR (option register)\n"
            "    1 - PCROP1ASR (PCROP area A start address register)\n"
            "    2 - PCROP1AER (PCROP area A end address register)\n"
            "    3 - PCROP1BSR (PCROP area B start address register)\n"
            "    4 - PCROP1BER (PCROP area B end address register)\n"
            "    5 - WRP1AR (WRP area A address register)\n"
            "    6 - WRP1BR (WRP area B address register)\n"
            "    7 - SECR (security register)\n");
}

}  // namespace
