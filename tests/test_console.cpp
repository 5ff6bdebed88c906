// Console reporting, buffers and whole-file input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with everything in it afterwards.
class ConsoleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vorn-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char *name) const { return (dir / name).string(); }

  // Replaces whatever the file held. The temporary stream closes at the end of the statement, so
  // the content is in the file when this returns.
  static void write_file(const std::string &name, const std::string &content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

// Test data in which lost, repeated or shifted bytes show. i * 7 runs through all 256 byte values
// before it repeats, and i / 251 keeps the next 256 bytes from being the same: byte 0 is 0, while
// byte 256 is 1792 + 1, which is 1 in eight bits.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Points into the string without a copy. A temporary, as in bytes("x"), lives until the end of the
// full expression, long enough for a call's argument but not for a pointer kept afterwards.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Some of these functions end the process and others set g_verbose, so each body runs in a child,
// where neither touches the test itself.
TEST(Console, ReportsOnTheRightStreamWithTheRightPrefixAndStatus) {
  struct case_t {
    const char *what;
    std::function<void()> body;
    const char *out;
    const char *err;
    int status;
  };
  // _exit skips the flush that a normal exit does, so text from such a body arrives only if the
  // function flushed it. The "after" texts tell whether a call returned: warning and a true check
  // go on, a false check does not.
  const case_t cases[] = {
      // message flushes at once: the text is there even when the process ends without a flush.
      {"message", [] { message("a %d %s", 1, "b"); _exit(0); }, "a 1 b", "", 0},
      {"verbose off", [] { g_verbose = false; verbose("x %d\n", 1); _exit(0); }, "", "", 0},
      {"verbose on", [] { g_verbose = true; verbose("x %d", 1); _exit(0); }, "x 1", "", 0},
      {"warning goes on", [] { warning("w %d", 2); message("after"); }, "after", "Warning: w 2\n", 0},
      {"check true", [] { check(true, "never %d", 1); message("after"); }, "after", "", 0},
      {"check false", [] { message("before\n"); check(false, "bad %d %s", 5, "x"); message("after"); },
       "before\n", "Error: bad 5 x\n", 1},
      {"error_exit", [] { error_exit("stop at 0x%08x", 0x1234u); }, "", "Error: stop at 0x00001234\n", 1},
      {"perror_exit", [] { errno = ENOENT; perror_exit("open()"); }, "", "open(): No such file or directory\n", 1},
  };
  for (const case_t &c : cases) {
    program_result_t r = run_in_child(c.body);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// Text from the user or a probe cannot break an error line in two or forge one of its own.
TEST(Console, ErrorAndWarningLinesShowControlCharactersEscaped) {
  // A backslash in the text is doubled, so a typed \n and a real newline look different in the
  // output. Some literals below are split in two because a hex escape takes in every hex digit
  // that follows it, and the b would become part of the byte.
  const struct {
    const char *text;
    const char *shown;
  } cases[] = {
      {"plain text, 'quoted' and UTF-8 \xc3\xa9", "plain text, 'quoted' and UTF-8 \xc3\xa9"},
      {"samd21\nError: fake", "samd21\\nError: fake"},
      {"tab\there\rcr", "tab\\there\\rcr"},
      {"\x1b[2J\x01\x7f\x1f", "\\x1b[2J\\x01\\x7f\\x1f"},
      {"a\\n is no newline", "a\\\\n is no newline"},
      // C1 controls, line and paragraph separators, bidirectional controls; their neighbours stay.
      {"a\xc2\x85" "b", "a\\u{0085}b"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u{0080}\\u{009f}\xc2\xa0"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u{2028}y\\u{2029}z"},
      {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\xe2\x80\xa7\\u{202a}\\u{202e}\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\xe2\x81\xa5\\u{2066}\\u{2069}\xe2\x81\xaa"},
      {"smile \xf0\x9f\x98\x80", "smile \xf0\x9f\x98\x80"},
      // Bytes that are not part of valid UTF-8, one escape each: a lone continuation byte, bytes
      // never used, overlong forms, a surrogate, past U+10FFFF, sequences cut short.
      {"\x80|\xff|\xfe|\xc0\xaf|\xe0\x80\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
       "\\x80|\\xff|\\xfe|\\xc0\\xaf|\\xe0\\x80\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
      {"\xe2\x80x\xc2", "\\xe2\\x80x\\xc2"},
      {"\xe2\x80\xc2\x85", "\\xe2\\x80\\u{0085}"},
  };
  // Each text goes through the escaping function alone and then through error_exit, warning and
  // check, so a reporting function that left the step out would fail here.
  for (const auto &c : cases) {
    EXPECT_EQ(escape_control(c.text), c.shown) << c.text;
    program_result_t e = run_in_child([&] { error_exit("unknown target type '%s'", c.text); });
    // The newline that ends the line is added by the reporting function and stays a real one.
    EXPECT_EQ(e.err, std::string("Error: unknown target type '") + c.shown + "'\n");
    program_result_t w = run_in_child([&] { warning("name '%s'", c.text); check(false, "%s", c.text); });
    EXPECT_EQ(w.err, std::string("Warning: name '") + c.shown + "'\nError: " + c.shown + "\n");
    EXPECT_EQ(w.status, 1);
  }
}

TEST(Console, RoundUpTruncatesTowardZeroAndDoesNotOverflowOnTheWay) {
  struct case_t {
    int32_t value, multiple, result;
  };
  // For -300 and 256 the sum -300 + 255 = -45 divided by 256 truncates to 0, so the result is 0
  // and not -256. In the last case 2147483000 + 999 = 2147483999 is above the 32-bit maximum of
  // 2147483647, although the result itself fits.
  const case_t cases[] = {
      {300, 256, 512}, {512, 256, 512}, {0, 256, 0}, {1, 1, 1}, {-300, 256, 0},
      {2147483000, 1000, 2147483000},  // value + multiple - 1 is beyond 32 bits
  };
  for (const case_t &c : cases) EXPECT_EQ(round_up(c.value, c.multiple), c.result) << c.value << " to " << c.multiple;
}

TEST(Console, BufAllocGivesZeroedBlocksAndRefusesNegativeSizes) {
  auto *buf = static_cast<uint8_t *>(buf_alloc(4096));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4096), std::vector<uint8_t>(4096, 0));
  buf_free(buf);
  // What an empty request returns is left open; it has to be accepted by buf_free, as a null
  // pointer is.
  buf_free(buf_alloc(0));
  buf_free(nullptr);

  program_result_t r = run_in_child([] { buf_alloc(-1); });
  EXPECT_EQ(r.err, "Error: out of memory\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ConsoleFiles, LoadFileReadsUpToTheBufferSize) {
  struct case_t {
    size_t file_size;
    int32_t expected;
  };
  for (const case_t c : {case_t{300, 256}, case_t{100, 100}, case_t{256, 256}, case_t{0, 0}}) {
    std::string content = pattern(c.file_size);
    write_file(path("image.bin"), content);
    // The filler shows which bytes load_file wrote: after a 100-byte file the other 156 must still
    // be 0xAA.
    std::vector<uint8_t> buf(256, 0xAA);
    ASSERT_EQ(load_file(path("image.bin").c_str(), buf.data(), 256), c.expected) << c.file_size << " bytes";
    std::string expected = content.substr(0, static_cast<size_t>(c.expected)) + std::string(256 - c.expected, '\xAA');
    EXPECT_EQ(std::string(buf.begin(), buf.end()), expected) << c.file_size << " bytes";
  }
}

// A length kept in 32 bits would turn negative (2 GiB) or small (4 GiB + 100) and under- or
// over-fill the buffer; the files are sparse, so they cost no disk space.
TEST_F(ConsoleFiles, LoadFileOfHugeFilesFillsExactlyTheBuffer) {
  for (off_t length : {off_t{1} << 31, (off_t{1} << 32) + 100}) {
    // The file starts out empty and ftruncate extends it with a hole, which reads as zeros.
    int fd = open(path("huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Some file systems refuse files of this length. That says nothing about load_file, so the
    // test is skipped.
    if (ftruncate(fd, length) != 0) {
      close(fd);
      GTEST_SKIP() << "cannot make a sparse file of " << length << " bytes here";
    }
    close(fd);
    // Twice the size that load_file is told about: the second half keeps its filler unless the
    // read runs past the limit.
    std::vector<uint8_t> buf(512, 0xAA);
    EXPECT_EQ(load_file(path("huge.bin").c_str(), buf.data(), 256), 256) << length;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 256), std::vector<uint8_t>(256, 0)) << length;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 256, buf.end()), std::vector<uint8_t>(256, 0xAA)) << length;
  }
}

// A pipe has no length: it is read to its end across many short reads, or until the buffer is
// full. The input is larger than a pipe holds, so it arrives in pieces.
TEST(Console, LoadFileReadsAPipeUntilItsEndOrAFullBuffer) {
  const std::string input = pattern(200000);
  struct case_t {
    int32_t buffer_size;
    size_t expected;
  };
  // The first buffer is larger than the input, so the end of the pipe stops the read; the second
  // fills up with 50000 bytes still unread.
  for (const case_t c : {case_t{300000, 200000}, case_t{150000, 150000}}) {
    program_result_t r = run_in_child(
        [&] {
          std::vector<uint8_t> buf(static_cast<size_t>(c.buffer_size));
          int32_t n = load_file("/dev/stdin", buf.data(), c.buffer_size);
          fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
        },
        input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), c.expected);
    // A plain truth check, so that a failure does not print both strings of up to 200000 bytes.
    EXPECT_TRUE(r.out == input.substr(0, c.expected)) << "the bytes read differ from the bytes sent";
  }
}

TEST_F(ConsoleFiles, LoadAndSaveFailuresNameTheCallAndTheReason) {
  write_file(path("existing"), "data");
  const std::string missing = path("missing");
  const std::string directory = dir.string();
  struct case_t {
    const char *what;
    std::function<void()> body;
    const char *err;
  };
  // A missing name is the program's own error and has the Error: prefix; failures of system calls
  // name the call instead. A directory can be opened for reading, so loading one fails at read(),
  // while opening it for writing fails at open(). /dev/full accepts the open and refuses each
  // write for lack of space.
  const case_t cases[] = {
      {"load without name", [] { uint8_t b[4]; load_file(nullptr, b, 4); }, "Error: input file name is not specified\n"},
      {"load missing", [&] { uint8_t b[4]; load_file(missing.c_str(), b, 4); }, "open(): No such file or directory\n"},
      {"load directory", [&] { uint8_t b[4]; load_file(directory.c_str(), b, 4); }, "read(): Is a directory\n"},
      {"save without name", [] { save_file(nullptr, bytes("x"), 1); }, "Error: output file name is not specified\n"},
      {"save into directory", [&] { save_file(directory.c_str(), bytes("x"), 1); }, "open(): Is a directory\n"},
      {"save in missing dir", [&] { save_file((missing + "/x").c_str(), bytes("x"), 1); }, "open(): No such file or directory\n"},
      {"save to full device", [] { save_file("/dev/full", bytes("x"), 1); }, "write(): No space left on device\n"},
  };
  for (const case_t &c : cases) {
    program_result_t r = run_in_child(c.body);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
  }
}

TEST_F(ConsoleFiles, SaveFileReplacesTheWholeFileAndCreatesItWithMode0644) {
  const std::string name = path("out.bin");
  write_file(name, pattern(1000));
  // Three bytes over a thousand: without truncation the other 997 would still be in the file.
  save_file(name.c_str(), bytes("new"), 3);
  EXPECT_EQ(read_file(name), "new");
  // Saving no bytes still has to empty the file.
  save_file(name.c_str(), bytes(""), 0);
  EXPECT_EQ(read_file(name), "");

  const std::string created = path("created.bin");
  // The umask belongs to the whole process, so it is changed in a child. With 0 it takes no bits
  // away, and the file shows the very mode that save_file asked for.
  program_result_t r = run_in_child([&] {
    umask(0);
    save_file(created.c_str(), bytes("abc"), 3);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(created), "abc");
}

// A write into a slow pipe that a signal interrupts stores only part of the data, or nothing
// (EINTR); save_file goes on until everything is written.
TEST(Console, SaveFileCompletesWritesThatSignalsInterrupt) {
  // 1048576 bytes, far more than a pipe holds by default, so the writer blocks again and again
  // while the timer ticks.
  const std::string data = pattern(1 << 20);
  program_result_t r = run_in_child([&] {
    struct sigaction tick {};
    // A handler that does nothing still interrupts a blocked call; an ignored signal would not.
    tick.sa_handler = [](int) {};
    sigemptyset(&tick.sa_mask);
    tick.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
    sigaction(SIGALRM, &tick, nullptr);

    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    pid_t reader = fork();
    if (reader == 0) {
      // The reader must drop its copy of the write end, or its read would never report the end of
      // the data.
      close(fds[1]);
      std::string got;
      char buf[4096];
      ssize_t n;
      // Ends at 0, the end of the data, and not at an error; the pause after each read keeps the
      // pipe full and the writer waiting.
      while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        usleep(50);
      }
      _exit(got == data ? 0 : 3);
    }
    close(fds[0]);

    // The first pair is the interval and the second the time to the first signal, both 1000
    // microseconds.
    itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    // save_file takes a name, so the pipe is opened again through /dev/fd. On Linux that is a
    // separate descriptor, and fds[1] stays open until it is closed below.
    save_file(("/dev/fd/" + std::to_string(fds[1])).c_str(), bytes(data), static_cast<int32_t>(data.size()));
    // A zero time stops the timer.
    itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    // The last write end here: the reader sees the end of the data, compares and exits. Waiting
    // for it before this would hang.
    close(fds[1]);

    int status = 0;
    // A late signal can interrupt the wait, which is then started again.
    while (waitpid(reader, &status, 0) < 0 && errno == EINTR) {
    }
    message("%s", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "received whole" : "received wrong data");
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "received whole");
  EXPECT_EQ(r.status, 0);
}

TEST(Console, MemFindReturnsTheFirstMatchOrNull) {
  const std::string data = "xxL000000yyL000000";
  struct case_t {
    const char *what;
    std::string data;
    std::string pattern;
    int32_t data_len, pattern_len;
    int expected;  // offset of the match, -1 for none
  };
  // In the cut-off case a match at 3 would need 10 bytes and the data has 9, so a search that
  // reads past the end would be caught. An empty pattern matches nothing, and negative lengths
  // give no match either.
  const case_t cases[] = {
      {"first of two", data, "L000000", 18, 7, 2},
      {"ends at the end", "abcL000000", "L000000", 10, 7, 3},
      {"at the start", "L000000abc", "L000000", 10, 7, 0},
      {"as long as the data", "L000000", "L000000", 7, 7, 0},
      {"cut off by the end", "abcL00000", "L000000", 9, 7, -1},
      {"longer than the data", "L00", "L000000", 3, 7, -1},
      {"absent", "abcdefgh", "xyz", 8, 3, -1},
      {"empty data", "", "L", 0, 1, -1},
      {"empty pattern", "abc", "", 3, 0, -1},
      {"negative data length", "abc", "a", -1, 1, -1},
      {"negative pattern length", "abc", "a", 3, -1, -1},
      {"both negative", "abc", "a", -5, -1, -1},
  };
  for (const case_t &c : cases) {
    const uint8_t *found = mem_find(bytes(c.data), c.data_len, bytes(c.pattern), c.pattern_len);
    // Turns the pointer into an offset, with -1 for null, so that a failure shows the position.
    int offset = found ? static_cast<int>(found - bytes(c.data)) : -1;
    EXPECT_EQ(offset, c.expected) << c.what;
  }
}

}  // namespace
