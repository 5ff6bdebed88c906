/*
 * Measures how long `vorn -l` takes to start by running it as a child process several times, one
 * run after another. Each run gives a wall-clock sample and a CPU sample, and the medians go into
 * the result, so one slow run does not shift the figures. Any failure ends the series early and
 * leaves measured false.
 */
#include "startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace bench {

namespace {

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ms_of(const timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// The vector must not be empty. For 4, 1, 3, 2 the sorted middle values 2 and 3 give 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

startup_t time_startup(const std::string &vorn_path, int runs) {
  startup_t s;
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; i++) {
    double start = seconds_now();
    pid_t pid = fork();
    if (pid < 0) return s;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execl(vorn_path.c_str(), vorn_path.c_str(), "-l", static_cast<char *>(nullptr));
      // _exit keeps the child from running the parent's exit handlers and flushing its stdio
      // buffers a second time.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) return s;
    }
    wall.push_back((seconds_now() - start) * 1e3);
    cpu.push_back(ms_of(usage.ru_utime) + ms_of(usage.ru_stime));
    // A child killed by signal 11 is reported as 139.
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (s.status == 127) return s;  // no such program
  }
  s.measured = runs > 0;
  s.runs = runs;
  if (s.measured) {
    s.wall_ms = median(wall);
    s.cpu_ms = median(cpu);
  }
  return s;
}

}  // namespace bench
