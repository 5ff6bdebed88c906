// Synthetic JED files for the MachXO2 tests, made as JESD3 lays them out and as the FPGA design
// tools fill them: STX, a header naming the device (padded past the first 1024 bytes), the fuse
// count (QF), the security fuses (G) and the default fuse state (F), the fuse list of
// configuration rows and further fuse lists for the user flash (NOTE EBR_INIT DATA, NOTE TAG
// DATA), the fuse checksum (C), the usercode (UH), the Feature Row note, then ETX and a
// transmission checksum. And the bits those files carry, to compare a chip against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The fuse layout of each device: configuration rows, then user flash pages, 128 fuses each.
struct jed_device_layout {
  const char *name;
  int cfg_rows;
  int ufm_pages;
};
constexpr jed_device_layout JED_DEVICES[] = {
    {"LCMXO2-640HC", 1151, 191},
    {"LCMXO2-1200HC", 2175, 511},
    {"LCMXO2-2000HC", 3198, 639},
};

inline jed_device_layout jed_layout_of(const std::string &device) {
  for (const jed_device_layout &d : JED_DEVICES)
    if (device == d.name) return d;
  return JED_DEVICES[1];
}

// User flash pages from first_page on, as one L field after its note.
struct jed_ufm_block {
  std::string note;  // "EBR_INIT DATA" or "TAG DATA"
  int first_page;
  std::vector<uint8_t> pages;  // 16 bytes per page
};

struct jed_content {
  std::vector<uint8_t> rows;  // 16 bytes per 128-bit row; bit n is bit n % 8 of byte n / 8
  uint64_t feature_row = 0;
  uint16_t feabits = 0;
  std::vector<jed_ufm_block> ufm;
  std::optional<uint32_t> usercode;
  std::optional<uint32_t> g;  // the G field's value
};

// How the file states its counts: the QF field (the device's fuse count unless given) and the C
// field (the fuse checksum, off by checksum_delta), each left out when not wanted.
struct jed_format {
  bool qf = true;
  std::optional<long long> qf_value;
  bool checksum = true;
  int checksum_delta = 0;
};

inline jed_format jed_without_qf() {
  jed_format f;
  f.qf = false;
  return f;
}
inline jed_format jed_with_qf(long long fuses) {
  jed_format f;
  f.qf_value = fuses;
  return f;
}
inline jed_format jed_checksum_off(int delta) {
  jed_format f;
  f.checksum_delta = delta;
  return f;
}

// A pattern of rows that differs from row to row and from the erased state.
inline jed_content jed_pattern(int rows, uint64_t feature_row = 0x0123456789ABCDEFull, uint16_t feabits = 0x0A5C) {
  jed_content c;
  c.rows.resize(static_cast<size_t>(rows) * 16);
  for (size_t i = 0; i < c.rows.size(); i++) c.rows[i] = static_cast<uint8_t>(i * 37 + i / 16 + 3);
  c.feature_row = feature_row;
  c.feabits = feabits;
  return c;
}

// A whole design for the device: every configuration row.
inline jed_content jed_design(const std::string &device, uint64_t feature_row = 0x0123456789ABCDEFull,
                              uint16_t feabits = 0x0A5C) {
  return jed_pattern(jed_layout_of(device).cfg_rows, feature_row, feabits);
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
  std::string h = "\x02NOTE synthetic test file*\nNOTE DEVICE NAME:\t" + device + "-4TG100C*\nQP100*\n";
  while (h.size() < 1100) h += "NOTE padding of the header to past its first kilobyte*\n";
  return h;
}

// The fuse checksum of JESD3: the 16-bit sum of the fuse array's bytes, fuse 0 in bit 0 of the
// first byte, over fuse_count fuses (unlisted ones 0 here, the F0 default).
inline uint16_t jed_checksum(const jed_content &c, long long fuse_count, int cfg_rows) {
  std::vector<uint8_t> fuses(static_cast<size_t>((fuse_count + 7) / 8), 0);
  auto put = [&](size_t at, const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size() && at + i < fuses.size(); i++) fuses[at + i] = bytes[i];
  };
  put(0, c.rows);
  for (const jed_ufm_block &b : c.ufm) put(static_cast<size_t>(cfg_rows + b.first_page) * 16, b.pages);
  uint16_t sum = 0;
  for (uint8_t b : fuses) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

inline std::string jed_decimal(long long v, int width) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%0*lld", width, v);
  return buf;
}

inline std::string jed_hex(unsigned v, int width) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%0*X", width, v);
  return buf;
}

// A JED file for a device of the layout; the field texts can be replaced to make malformed files.
inline std::string jed_file(const jed_device_layout &d, const jed_content &c, const jed_format &f = {}) {
  const std::string device = d.name;
  const long long fuses = f.qf_value ? *f.qf_value : static_cast<long long>(d.cfg_rows + d.ufm_pages) * 128;
  std::string s = jed_header(device);
  if (f.qf) s += "QF" + std::to_string(fuses) + "*\n";
  if (c.g) s += "G" + std::to_string(*c.g) + "*\n";
  s += "F0*\nL000000\n" + jed_rows_text(c.rows) + "*\n";
  for (const jed_ufm_block &b : c.ufm)
    s += "NOTE " + b.note + "*\nL" + jed_decimal(static_cast<long long>(d.cfg_rows + b.first_page) * 128, 7) + "\n" +
         jed_rows_text(b.pages) + "*\n";
  if (f.checksum) s += "C" + jed_hex(static_cast<uint16_t>(jed_checksum(c, fuses, d.cfg_rows) + f.checksum_delta), 4) + "*\n";
  if (c.usercode) s += "NOTE User Electronic Signature Data*\nUH" + jed_hex(*c.usercode, 8) + "*\n";
  return s + "NOTE FEATURE_ROW*\nE" + jed_bits(c.feature_row, 64) + "\n" + jed_bits(c.feabits, 16) + "*\n\x03" "0000\n";
}

// A JED file for the device of that name (the 1200HC's layout for a name the table lacks).
inline std::string jed_file(const std::string &device, const jed_content &c, const jed_format &f = {}) {
  jed_device_layout d = jed_layout_of(device);
  d.name = device.c_str();
  return jed_file(d, c, f);
}
