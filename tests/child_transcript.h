// Runs a piece of code in a death-test child and returns everything it printed, the standard
// output and the standard error interleaved in the order they were written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// body runs in a child whose standard output and error both go to one file; when body returns
// the child exits with status 0. The child is expected to end with exit_code.
inline std::string child_transcript(const std::function<void()> &body, int exit_code) {
  std::string path = ::testing::TempDir() + "vorn_child_transcript_" + std::to_string(getpid());
  fflush(stdout);
  fflush(stderr);
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) abort();
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        body();
        fflush(stdout);
        exit(0);
      },
      ::testing::ExitedWithCode(exit_code), "");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// Writes bytes to a file in the temporary directory, under a name of this process's own, and
// returns its path.
inline std::string write_temp_file(const std::string &name, const std::string &bytes) {
  std::string path = ::testing::TempDir() + "vorn_" + std::to_string(getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
