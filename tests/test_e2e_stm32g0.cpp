// vorn-sim with an STM32G0 on the bench, command line to exit status, the chip carried from one
// run to the next in its state file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "child_transcript.h"
#include "run_program.h"

namespace {

constexpr const char *PREAMBLE =
    "Debugger: Virtual Devices Virtual CMSIS-DAP VB0001 2.1.0 (SJ, 1)\n"
    "Using CMSIS-DAP v1\n"
    "Clock frequency: 16.0 MHz\n";

class E2eStm32g0 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vorn_e2e_stm32g0_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    bench("probe hid\nchip stm32g0 state=chip.state\n");
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

  void bench(const std::string &text) { write(dir_ + "bench.txt", text); }
  static void write(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string path(const char *name) const { return dir_ + name; }

  program_result_t vorn_sim(const std::vector<std::string> &args) {
    return run_program(VORN_SIM_PATH, args, {"VORN_SIM_BENCH=" + dir_ + "bench.txt"});
  }

 private:
  std::string dir_;
};

std::string image(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 13 + 5);
  return bytes;
}

TEST_F(E2eStm32g0, EraseProgramVerifyAndReadBack) {
  std::string img = image(3000);
  write(path("image.bin"), img);
  program_result_t r = vorn_sim({"-b", "-t", "stm32g0", "-e", "-p", "-v", "-o", "0x800", "-f", path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: STM32G071/81\n"
                       "Erasing... done.\n"
                       "Programming..... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = vorn_sim({"-t", "stm32g0", "-r", "-z", "0x2000", "-f", path("back.bin")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(path("back.bin")), std::string(0x800, '\xFF') + img + std::string(0x2000 - 0x800 - 3000, '\xFF'));
}

TEST_F(E2eStm32g0, LockStopsTheRunAfterTheFlashActions) {
  std::string img = image(100);
  write(path("image.bin"), img);
  program_result_t r = vorn_sim({"-b", "-t", "stm32g0", "-p", "-v", "-k", "-f", path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: STM32G071/81\n"
                       "Programming.... done.\n"
                       "Verification... done.\n"
                       "Locking...");
  EXPECT_EQ(r.err, "Error: target_lock() is not implemented yet\n");
  EXPECT_EQ(r.status, 1);

  // Nothing is rolled back: the image stays programmed.
  EXPECT_EQ(vorn_sim({"-t", "stm32g0", "-v", "-f", path("image.bin")}).status, 0);
}

TEST_F(E2eStm32g0, ReadOutProtectionNeedsAnUnlockTheDriverDoesNotHave) {
  bench("probe hid\nchip stm32g0 rdp=0xBB\n");
  program_result_t r = vorn_sim({"-b", "-t", "stm32g0", "-r", "-f", path("back.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: STM32G071/81\n");
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = vorn_sim({"-t", "stm32g0", "-u", "-e"});
  EXPECT_EQ(r.err, "Error: target_unlock() is not implemented yet\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(E2eStm32g0, HelpTextListsTheOptionByteSections) {
  program_result_t r = vorn_sim({"-h", "-t", "stm32g0"});
  EXPECT_EQ(r.status, 0);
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
