// A bench for end-to-end runs of vorn-sim: a fresh directory holding the bench file, the chips'
// state, the images and the transcripts; runs see the bench through VORN_SIM_BENCH.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

class e2e_bench {
 public:
  // description: the bench file's text (sim/bench_file.h); relative paths in it, and the names
  // given to the other calls, are files in the bench's directory.
  explicit e2e_bench(const std::string &description) {
    std::string pattern = ::testing::TempDir() + "vorn_e2e_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
#ifdef _WIN32
    // No mkdtemp there: a unique name, then the folder.
    if (_mktemp_s(name.data(), name.size()) != 0 || !std::filesystem::create_directory(name.data())) abort();
#else
    if (!mkdtemp(name.data())) abort();
#endif
    dir_ = name.data();
    write("bench", description);
  }
  ~e2e_bench() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  e2e_bench(const e2e_bench &) = delete;
  e2e_bench &operator=(const e2e_bench &) = delete;

  // Runs vorn-sim in the bench's directory with the arguments; env entries "NAME=value" are
  // added to its environment.
  program_result_t run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const {
#ifdef _WIN32
    std::vector<std::string> vars = {"VORN_SIM_BENCH=" + path("bench")};
    vars.insert(vars.end(), env.begin(), env.end());
    return run_program_in(dir_, VORN_SIM_PATH, args, vars);
#else
    std::vector<std::string> all = {"-C", dir_, VORN_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"VORN_SIM_BENCH=" + path("bench")};
    vars.insert(vars.end(), env.begin(), env.end());
    return run_program("/usr/bin/env", all, vars);
#endif
  }

  // One blob of a chip's state file (sim/bench_file.h gives its format), empty when absent.
  std::string state_blob(const std::string &file, const std::string &blob) const {
    std::istringstream in(read(file));
    std::string line;
    std::getline(in, line);  // the format line
    std::string name;
    size_t size = 0;
    while (in >> name >> size) {
      in.get();
      std::string bytes(size, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      in.get();
      if (name == blob) return bytes;
    }
    return {};
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  void write(const std::string &name, const std::string &bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // The requests of a transcript file, in the order the probe received them, each as its hex
  // bytes ("02 01").
  std::vector<std::string> requests(const std::string &name) const {
    std::vector<std::string> out;
    std::istringstream lines(read(name));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("> ", 0) == 0) out.push_back(line.substr(2));
    }
    return out;
  }

 private:
  std::string dir_;
};

// An image file's bytes for the runs: a fixed pattern of size bytes.
inline std::string e2e_image(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 13 + 5);
  return bytes;
}
