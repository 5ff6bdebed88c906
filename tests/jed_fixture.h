// Synthetic JED files for the MachXO2 tests: a header naming the device (padded past the first
// 1024 bytes), the fuse list of configuration rows and the Feature Row note, as the FPGA design
// tools lay them out; and the bits those files carry, to compare a chip against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct jed_content {
  std::vector<uint8_t> rows;  // 16 bytes per 128-bit row; bit n is bit n % 8 of byte n / 8
  uint64_t feature_row = 0;
  uint16_t feabits = 0;
};

// A pattern of rows that differs from row to row and from the erased state.
inline jed_content jed_pattern(int rows, uint64_t feature_row = 0x0123456789ABCDEFull, uint16_t feabits = 0x0A5C) {
  jed_content c;
  c.rows.resize(static_cast<size_t>(rows) * 16);
  for (size_t i = 0; i < c.rows.size(); i++) c.rows[i] = static_cast<uint8_t>(i * 37 + i / 16 + 3);
  c.feature_row = feature_row;
  c.feabits = feabits;
  return c;
}

// The bits of a value as JED text, the first bit (bit 0) first.
inline std::string jed_bits(uint64_t value, int count) {
  std::string s;
  for (int i = 0; i < count; i++) s += ((value >> i) & 1u) ? '1' : '0';
  return s;
}

// The fuse list text of the rows: one row of 128 characters per line.
inline std::string jed_rows_text(const std::vector<uint8_t> &rows) {
  std::string s;
  for (size_t r = 0; r < rows.size() / 16; r++) {
    for (size_t b = 0; b < 128; b++) s += ((rows[r * 16 + b / 8] >> (b % 8)) & 1u) ? '1' : '0';
    s += '\n';
  }
  return s;
}

// A JED header of at least 1024 bytes with the device signature in it.
inline std::string jed_header(const std::string &device) {
  std::string h = "\x02NOTE synthetic test file*\nNOTE DEVICE NAME:\t" + device + "-4TG100C*\nQP100*\nG0*\nF0*\n";
  while (h.size() < 1100) h += "NOTE padding of the header to past its first kilobyte*\n";
  return h;
}

// A JED file; the field texts can be replaced to make malformed files.
inline std::string jed_file(const std::string &device, const jed_content &c) {
  return jed_header(device) + "L000000\n" + jed_rows_text(c.rows) + "*\nNOTE FEATURE_ROW*\nE" +
         jed_bits(c.feature_row, 64) + "\n" + jed_bits(c.feabits, 16) + "*\nC1234*\n\x03" "0000\n";
}
