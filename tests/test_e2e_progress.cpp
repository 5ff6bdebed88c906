// The progress line on a terminal: vorn-sim runs with its standard error on a pseudo-terminal
// of a known width; the line appears once an action has run half a second (virtual time),
// is redrawn at most ten times a second, and is erased at the end, so that the terminal then
// shows exactly what a run without it shows. Off a terminal, or with -b, nothing of it is written.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

struct pty_run {
  int status = -1;
  std::string terminal;  // every byte written to the terminal (stderr)
};

// Runs vorn-sim on the bench with stderr on a fresh pseudo-terminal of width columns; stdout
// goes nowhere (the tests that compare stdout run without a terminal).
pty_run run_on_terminal(const e2e_bench &bench, const std::vector<std::string> &args, int width = 100) {
  pty_run result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  std::string slave_name = ptsname(master);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(width);
  ws.ws_row = 24;
  pid_t pid = fork();
  if (pid == 0) {
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSWINSZ, &ws);
    // Raw output: the terminal passes every byte as written (no newline translation).
    struct termios t {};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    std::vector<std::string> all = {"/usr/bin/env", "-C", bench.path("."), "VORN_SIM_BENCH=" + bench.path("bench"),
                                    VORN_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      result.terminal.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = run_program_detail::exit_code(wstatus);
  close(master);
  return result;
}

// What the terminal shows once the bytes are written: a carriage return goes back to the
// start of the line, characters overwrite, a newline starts the next line.
std::vector<std::string> screen(const std::string &bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string &line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const char *const SAMD21 = "probe hid\nchip samd id=0x10010300 flash_kb=256 state=chip.state\n";

TEST(E2eProgress, ALongReadShowsOneLineThatIsRedrawnAndErased) {
  e2e_bench bench(SAMD21);
  pty_run r = run_on_terminal(bench, {"-t", "samd21", "-r", "-f", "out.bin"}, 100);
  ASSERT_EQ(r.status, 0) << r.terminal;
  // Drawn several times, never wider than the terminal, each a full line of its parts.
  size_t draws = count(r.terminal, "\rReading [");
  EXPECT_GE(draws, 5u) << r.terminal;
  EXPECT_NE(r.terminal.find("KB/s"), std::string::npos);
  EXPECT_NE(r.terminal.find("/256 KB"), std::string::npos);
  EXPECT_NE(r.terminal.find(" left"), std::string::npos);
  EXPECT_EQ(r.terminal.find('\n'), std::string::npos);
  std::string last = r.terminal.substr(r.terminal.rfind("\rReading ["));
  EXPECT_LT(last.find('\r', 1), 100u);
  // Gone at the end: the terminal shows what a run without it shows (nothing).
  EXPECT_EQ(screen(r.terminal), std::vector<std::string>{""}) << r.terminal;

  // Not more than ten draws a second of the run's virtual time.
  bench.write("bench", std::string(SAMD21) + "time time.txt\n");
  r = run_on_terminal(bench, {"-t", "samd21", "-r", "-f", "out.bin"});
  double seconds = std::stod(bench.read("time.txt")) / 1e6;
  EXPECT_LE(static_cast<double>(count(r.terminal, "\rReading [")), seconds * 10 + 1);
}

TEST(E2eProgress, ANarrowTerminalDropsTheBarAndTheLineStillFits) {
  e2e_bench bench(SAMD21);
  pty_run r = run_on_terminal(bench, {"-t", "samd21", "-r", "-f", "out.bin"}, 40);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.terminal.find('['), std::string::npos);
  EXPECT_GE(count(r.terminal, "\rReading"), 5u);
  for (const std::string &line : screen(r.terminal)) EXPECT_LE(line.size(), 39u);
}

TEST(E2eProgress, WithDotsOrShortActionsThereIsNoLine) {
  e2e_bench bench(SAMD21);
  bench.write("image.bin", e2e_image(256));
  // A short program: done before half a second.
  pty_run r = run_on_terminal(bench, {"-t", "samd21", "-p", "-f", "image.bin"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.terminal, "");
  // -b: the dots and done lines go to stdout; stderr stays as it is.
  r = run_on_terminal(bench, {"-b", "-t", "samd21", "-r", "-f", "out.bin"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.terminal, "");
}

TEST(E2eProgress, AnErrorDuringTheActionStandsOnItsOwnLine) {
  // The probe goes silent in the middle of the read: the error line is the terminal's only line.
  e2e_bench bench(std::string(SAMD21) + "fault silent after=300\n");
  pty_run r = run_on_terminal(bench, {"-t", "samd21", "-r", "-f", "out.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(count(r.terminal, "\rReading ["), 1u);
  std::vector<std::string> shown = screen(r.terminal);
  ASSERT_EQ(shown.size(), 2u) << testing::PrintToString(r.terminal);
  EXPECT_EQ(shown[0].rfind("Error: ", 0), 0u) << shown[0];
  EXPECT_EQ(shown[1], "");
}

}  // namespace
