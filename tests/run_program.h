// Runs a program, or a piece of code in a child process, and captures what it printed and how
// it ended: for end-to-end tests of the exact output and exit status, and for code that ends
// the process.
#pragma once

#ifdef _WIN32
#include "run_program_windows.h"
#else

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

struct program_result_t {
  int status = -1;   // the exit status, or 128 + the signal number when a signal ended it
  std::string out;   // everything written to the standard output
  std::string err;   // everything written to the standard error
};

namespace run_program_detail {

inline int exit_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Forks; the child connects its standard streams to pipes and runs child(), which must not
// return. The parent feeds input to the child's standard input and collects both outputs until
// the child closes them, then waits for it. With merge_err the child's standard error goes into
// the pipe of its standard output, so out holds both in the order they were written.
inline program_result_t run_child(const std::function<void()> &child, const std::string &input,
                                  bool merge_err = false) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    perror("pipe");
    abort();
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(merge_err ? out[1] : err[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    child();
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // A write to a child that has stopped reading must fail, not end the test process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  program_result_t result;
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      perror("poll");
      abort();
    }
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  sigaction(SIGPIPE, &previous, nullptr);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_code(wstatus);
  return result;
}

}  // namespace run_program_detail

// Runs the program at path with the arguments (argv[0] is path itself). env entries
// "NAME=value" are added to the current environment, replacing a variable of the same name;
// input is fed to the program's standard input, which is closed after it.
inline program_result_t run_program(const std::string &path, const std::vector<std::string> &args,
                                    const std::vector<std::string> &env = {}, const std::string &input = {}) {
  std::vector<std::string> envs;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string &extra : env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());

  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  return run_program_detail::run_child(
      [&] {
        execve(path.c_str(), argv.data(), envp.data());
        perror("execve");
        _exit(127);
      },
      input);
}

#endif  // _WIN32

// Runs body in a child process with its standard streams captured. When body returns, the child
// flushes the standard output and ends with status 0; body may end the process itself.
inline program_result_t run_in_child(const std::function<void()> &body, const std::string &input = {}) {
  return run_program_detail::run_child(
      [&] {
        body();
        fflush(stdout);
        _exit(0);
      },
      input);
}

// Runs body in a child process and returns everything it printed, the standard output and the
// standard error interleaved in the order they were written. When body returns, the child
// flushes the standard output and exits with status 0 (atexit handlers run, as they do when body
// ends the process with exit()). The child is expected to end with exit_code.
inline std::string child_transcript(const std::function<void()> &body, int exit_code) {
  program_result_t r = run_program_detail::run_child(
      [&] {
        body();
        fflush(stdout);
        exit(0);
      },
      {}, true);
  EXPECT_EQ(r.status, exit_code) << r.out;
  return r.out;
}

