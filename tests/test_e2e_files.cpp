// The run's files on the bench: an image with no bytes programs and verifies nothing but says
// so, and a read-back that could not be saved is refused before the flash is read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "run_program.h"

namespace {

const std::string SAMD = "probe hid\nchip samd state=chip.state\n";

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(E2eFiles, AnEmptyImageIsWarnedAboutOnceAndTheRunGoesOn) {
  struct case_t {
    const char *name;
    std::vector<std::string> args;
    const char *out;
    const char *err;
  };
  const case_t cases[] = {
      {"empty file, program", {"-p", "-f", "empty.bin"}, "Programming... done.\n",
       "Warning: the image is empty; nothing to program\n"},
      {"empty file, program and verify", {"-p", "-v", "-f", "empty.bin"},
       "Programming... done.\nVerification... done.\n", "Warning: the image is empty; nothing to program\n"},
      {"/dev/null, verify", {"-v", "-f", "/dev/null"}, "Verification... done.\n",
       "Warning: the image is empty; nothing to verify\n"},
      {"size 0, program", {"-p", "-z", "0", "-f", "image.bin"}, "Programming... done.\n",
       "Warning: the image is empty; nothing to program\n"},
      {"an image of one byte", {"-p", "-v", "-f", "one.bin"}, "Programming.... done.\nVerification.... done.\n", ""},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    e2e_bench bench(SAMD);
    bench.write("empty.bin", "");
    bench.write("one.bin", "\x5a");
    bench.write("image.bin", e2e_image(256));
    std::vector<std::string> args = {"-b", "-t", "samd21"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    // The lines of the actions, after the probe's and the chip's.
    ASSERT_NE(r.out.find("Target: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n', r.out.find("Target: ")) + 1), c.out);
  }
}

TEST(E2eFiles, AReadBackThatCannotBeSavedIsRefusedBeforeTheRead) {
  e2e_bench bench(SAMD);
  ASSERT_EQ(mkdir(bench.path("folder").c_str(), 0755), 0);
  struct case_t {
    const char *file;
    const char *err;
  };
  const case_t cases[] = {
      {"folder", "open(): Is a directory\n"},
      {"missing/back.bin", "open(): No such file or directory\n"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.file);
    program_result_t r = bench.run({"-b", "-t", "samd21", "-r", "-f", bench.path(c.file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // refused before the probe was opened, so nothing was read
  }

  // A run that fails after the check leaves no new file behind and an old one as it was.
  program_result_t r = bench.run({"-t", "samd21", "-r", "-o", "0x80", "-f", bench.path("new.bin")});
  EXPECT_EQ(r.err, "Error: offset must be a multiple of 256 for the selected target\n");
  EXPECT_FALSE(exists(bench.path("new.bin")));
  bench.write("old.bin", "old content");
  r = bench.run({"-t", "samd21", "-r", "-o", "0x80", "-f", bench.path("old.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bench.read("old.bin"), "old content");

  // A read that can be saved is, into a regular file or a named pipe (which the early check
  // leaves unopened, so that its reader sees the data and then its end).
  r = bench.run({"-t", "samd21", "-r", "-z", "0x100", "-f", bench.path("old.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("old.bin"), std::string(256, '\xff'));
  ASSERT_EQ(mkfifo(bench.path("pipe").c_str(), 0644), 0);
  std::string sim = VORN_SIM_PATH;
  r = run_program("/bin/sh",
                  {"-c", "cat '" + bench.path("pipe") + "' > '" + bench.path("piped.bin") + "' & " + sim +
                             " -t samd21 -r -z 0x100 -f '" + bench.path("pipe") + "'; s=$?; wait; exit $s"},
                  {"VORN_SIM_BENCH=" + bench.path("bench")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bench.read("piped.bin"), std::string(256, '\xff'));
}

}  // namespace
