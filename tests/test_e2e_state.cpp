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

// A damaged state file ends the run before anything reaches the chip, with one line that names
// the file, the line in it and what is wrong, and the file stays as it was: a huge blob size
// does not become an allocation, and a cut file, a format line alone or a blob named twice is no
// factory-fresh chip to be saved over it.
TEST(E2eState, ADamagedStateFileEndsTheRunAndIsLeftAsItWas) {
  struct case_t {
    const char *name;
    std::string content;
    std::string what;
  };
  const case_t cases[] = {
      {"empty", "", "line 1: not a vorn-sim state file"},
      {"another format", "vorn-sim-state 2\nflash 1\nx\n", "line 1: not a vorn-sim state file"},
      {"format line alone", "vorn-sim-state 1\n", "line 2: no blob after the format line"},
      {"cut in a blob's line", "vorn-sim-state 1\nfla", "line 2: the file ends inside the line of a blob"},
      {"huge size", "vorn-sim-state 1\nflash 99999999999999999\nab\n",
       "line 2: blob 'flash' of 99999999999999999 bytes runs past the end of the file (3 bytes left)"},
      {"size beyond 64 bits", "vorn-sim-state 1\nflash 99999999999999999999\n",
       "line 2: 'flash 99999999999999999999' is not a blob's name and size"},
      {"no size", "vorn-sim-state 1\nflash\n", "line 2: 'flash' is not a blob's name and size"},
      {"a control character", "vorn-sim-state 1\nfl\x1b[2Jash x\n", "line 2: 'fl\\x1b[2Jash x' is not a blob's name and size"},
      {"cut in a blob", "vorn-sim-state 1\nflash 2\nab", "line 2: blob 'flash' of 2 bytes runs past the end of the file (2 bytes left)"},
      {"no newline after a blob", "vorn-sim-state 1\nflash 2\nabc\n", "line 2: blob 'flash' of 2 bytes is not followed by a newline"},
      // Lines are counted as an editor shows them, newlines inside a blob included.
      {"a blob twice", "vorn-sim-state 1\nflash 3\na\nb\nflash 1\nc\n", "line 5: blob 'flash' again (first at line 2)"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    e2e_bench bench(SAMD);
    bench.write("chip.state", c.content);
    program_result_t r = bench.run({"-t", "samd21", "-e"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorn-sim: bench file: line 2: state file '" + bench.path("chip.state") + "', " + c.what + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bench.read("chip.state") == c.content);
    struct stat st {};
    EXPECT_NE(stat(bench.path("chip.state.new").c_str(), &st), 0);
  }

  // A whole state with one blob repeated at its end: the second is refused, not taken over the first.
  e2e_bench bench(SAMD);
  bench.write("image.bin", e2e_image(256));
  ASSERT_EQ(bench.run({"-t", "samd21", "-p", "-f", bench.path("image.bin")}).status, 0);
  std::string whole = bench.read("chip.state");
  std::string flash = bench.state_blob("chip.state", "flash");
  ASSERT_FALSE(flash.empty());
  std::string twice = whole + "flash " + std::to_string(flash.size()) + "\n" + std::string(flash.size(), '\xff') + "\n";
  bench.write("chip.state", twice);
  program_result_t r = bench.run({"-t", "samd21", "-v", "-f", bench.path("image.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("blob 'flash' again (first at line "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_TRUE(bench.read("chip.state") == twice);
}

}  // namespace
