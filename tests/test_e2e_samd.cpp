// vorn-sim with a SAM D21 on the bench, command line to exit status, the chip carried from one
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

class E2eSamd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vorn_e2e_samd_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    bench("probe hid\nchip samd state=chip.state\n");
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

TEST_F(E2eSamd, EraseProgramVerifyAndReadBack) {
  std::string img = image(300);
  write(path("image.bin"), img);
  program_result_t r = vorn_sim({"-b", "-t", "samd21", "-e", "-p", "-v", "-f", path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: SAM D21J18A (Rev D)\n"
                       "Erasing... done.\n"
                       "Programming.... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = vorn_sim({"-t", "atmel_cm0p", "-r", "-z", "512", "-f", path("back.bin")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Warning: specifying 'atmel_cm0p' as a target name is deprecated; see '-t list' for a list of supported "
            "targets\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(path("back.bin")), img + std::string(212, '\xFF'));
}

TEST_F(E2eSamd, LockHoldsAcrossRunsUntilUnlock) {
  write(path("image.bin"), image(1000));
  EXPECT_EQ(vorn_sim({"-t", "samd21", "-p", "-k", "-f", path("image.bin")}).status, 0);

  program_result_t r = vorn_sim({"-b", "-t", "samd21", "-p", "-f", path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) + "Target: SAM D21J18A (Rev D)\n");
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = vorn_sim({"-t", "samd21", "-r", "-z", "256", "-f", path("back.bin")});
  EXPECT_EQ(r.err, "Error: target is locked, unlock is necessary\n");
  EXPECT_EQ(r.status, 1);

  r = vorn_sim({"-b", "-t", "samd21", "-u", "-p", "-v", "-f", path("image.bin")});
  EXPECT_EQ(r.out, std::string(PREAMBLE) +
                       "Target: SAM D21J18A (Rev D)\n"
                       "Unlocking... done.\n"
                       "Programming.... done.\n"
                       "Verification.... done.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(vorn_sim({"-t", "samd21", "-v", "-f", path("image.bin")}).status, 0);
}

TEST_F(E2eSamd, UserRowFusesAcrossRuns) {
  program_result_t r = vorn_sim({"-t", "samd21", "-F", "w,51:48,0x5;r,*," + path("row.bin")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string row = read_file(path("row.bin"));
  ASSERT_EQ(row.size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(row[6]), 0xF5);

  r = vorn_sim({"-t", "samd21", "-F", "r,51:48,;r,31:0,"});
  EXPECT_EQ(r.out, "0x5 (5)\n0xd8e0c7ff (3638609919)\n");
  EXPECT_EQ(r.status, 0);

  r = vorn_sim({"-t", "samd21", "-F", "r1,:"});
  EXPECT_EQ(r.err, "Error: requested section (1) does not exist on the target\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(E2eSamd, UnknownDeviceIdIsPrintedWhole) {
  bench("probe hid\nchip samd id=0x10010A55\n");
  program_result_t r = vorn_sim({"-t", "samd21", "-e"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown target device (DSU_DID = 0x10010a55)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
