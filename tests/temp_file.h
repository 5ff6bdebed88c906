// Whole files in the temporary directory, for tests that hand file names to the code under test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Writes bytes to a file in the temporary directory, under a name of this process's own, and
// returns its path.
inline std::string write_temp_file(const std::string &name, const std::string &bytes) {
#ifdef _WIN32
  // A test's child there is the test program started again: it names its files as its parent does.
  const char *parent = getenv("VORN_TEST_PARENT_PID");
  std::string id = parent != nullptr ? parent : std::to_string(getpid());
#else
  std::string id = std::to_string(getpid());
#endif
  std::string path = ::testing::TempDir() + "vorn_" + id + "_" + name;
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
