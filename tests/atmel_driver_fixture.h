// The Atmel/Microchip NVMCTRL drivers' tests on the bench: one chip of a model on a fresh probe,
// the driver's part of a run in the parent or in a child, and the images and flash views the
// tests compare.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "target.h"

// Bytes that differ from their neighbours and, through seed, from another image; the term
// i >> block_shift makes each block of 1 << block_shift bytes differ from the next.
inline std::string pattern(size_t size, uint8_t seed, unsigned block_shift = 8) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(seed + i * 7 + (i >> block_shift));
  return bytes;
}

// size bytes of a chip's memory from offset, as text for comparisons.
inline std::string cells(const std::vector<uint8_t> &mem, size_t offset, size_t size) {
  return std::string(reinterpret_cast<const char *>(mem.data()) + offset, size);
}

// A driver test with a fresh bench whose chip is of model, the driver found by family.
template <typename Chip>
class atmel_driver_test : public bench_test {
 protected:
  atmel_driver_test(const char *model, const char *family) : ops(target_get_ops(family)), model_(model) {}

  void SetUp() override { attach({}); }

  // A fresh bench with the chip, its probe opened and set up as a run does.
  void attach(const sim::chip_params &params) {
    chip = dynamic_cast<Chip *>(&open_probe_with_chip(model_, params).chip);
    ASSERT_NE(chip, nullptr);
  }

  // The driver's part of a run: every requested action in the fixed order.
  void run(target_options_t o) {
    run_driver_actions(ops, o);
    ops->deselect();
    dap_reset_target_hw(1);
  }

  // The same run in a child, with -b when verbose: what it printed.
  std::string run_child(const target_options_t &o, bool verbose, int exit_code) {
    return child_transcript(
        [&] {
          g_verbose = verbose;
          run(o);
        },
        exit_code);
  }

  // A table of DSU_DID values and flash sizes: each selected on a fresh chip in a child with -b,
  // whose transcript must be the row's and, once select returned, selected_ok(chip) true.
  struct select_case {
    const char *id;
    const char *flash_kb;
    std::string transcript;
    int exit_code;
  };
  template <typename Check>
  void expect_selections(std::initializer_list<select_case> cases, Check selected_ok) {
    for (const select_case &c : cases) {
      attach({{"id", c.id}, {"flash_kb", c.flash_kb}});
      EXPECT_EQ(child_transcript(
                    [&] {
                      g_verbose = true;
                      target_options_t o = no_actions();
                      ops->select(&o);
                      if (!selected_ok(*chip)) abort();
                    },
                    c.exit_code),
                c.transcript)
          << c.id;
    }
  }

  target_options_t program_options(const std::string &file, bool verify = true) {
    target_options_t o = no_actions();
    o.program = true;
    o.verify = verify;
    o.file_name = keep(file);
    return o;
  }
  target_options_t fuse_options(const std::string &cmd) {
    target_options_t o = no_actions();
    o.fuse_cmd = keep(cmd);
    return o;
  }

  // A file name or command that lives as long as the test.
  const char *keep(const std::string &name) { return names_.emplace_back(name).c_str(); }

  const target_ops_t *ops;
  Chip *chip = nullptr;

 private:
  std::string model_;
  std::deque<std::string> names_;
};
