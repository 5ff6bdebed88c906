// The chip's state file between runs of vorn-sim: concurrent runs take turns and keep each
// other's work, and a state that cannot be written back fails the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

const std::string SAMD = "probe hid\nchip samd state=chip.state\n";

TEST(E2eState, ConcurrentRunsOnOneChipKeepBothRunsWork) {
  e2e_bench bench(SAMD);
  std::string first = e2e_image(64 * 1024), second(64 * 1024, '\0');
  for (size_t i = 0; i < second.size(); i++) second[i] = static_cast<char>(i * 7 + 3);
  bench.write("first.bin", first);
  bench.write("second.bin", second);
  // Both runs start together; each programs its own half of the flash.
  std::string sim = VORN_SIM_PATH;
  std::string both = "cd '" + bench.path("") + "' && (" + sim + " -t samd21 -p -f first.bin & " + sim +
                     " -t samd21 -p -o 0x10000 -f second.bin & wait %1 && wait %2)";
  program_result_t r = run_program("/bin/sh", {"-c", both}, {"VORN_SIM_BENCH=" + bench.path("bench")});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = bench.run({"-t", "samd21", "-r", "-z", "0x20000", "-f", bench.path("back.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string back = bench.read("back.bin");
  EXPECT_TRUE(back.substr(0, first.size()) == first);
  EXPECT_TRUE(back.substr(first.size()) == second);
}

TEST(E2eState, AStateThatCannotBeWrittenFailsTheRun) {
  e2e_bench bench(SAMD);
  bench.write("image.bin", e2e_image(512));
  ASSERT_EQ(bench.run({"-t", "samd21", "-p", "-f", bench.path("image.bin")}).status, 0);
  std::string before = bench.read("chip.state");
  // The new state file cannot be made: a directory stands in its place.
#ifdef _WIN32
  ASSERT_EQ(mkdir(bench.path("chip.state.new").c_str()), 0);
#else
  ASSERT_EQ(mkdir(bench.path("chip.state.new").c_str(), 0755), 0);
#endif
  program_result_t r = bench.run({"-t", "samd21", "-e"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn-sim: bench file: cannot write '" + bench.path("chip.state.new") + "': Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(bench.read("chip.state") == before);  // the old state is whole
  rmdir(bench.path("chip.state.new").c_str());
}

}  // namespace
