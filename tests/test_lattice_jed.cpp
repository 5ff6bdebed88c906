// The JED reader on files made in the test: the bits it takes from the fuse list and the
// Feature Row note, the characters it skips, and the limit of the caller's buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jed_fixture.h"
#include "run_program.h"
#include "targets/lattice_jed.h"

namespace {

constexpr const char *DEVICE = "LCMXO2-1200HC";

struct parsed {
  std::vector<uint8_t> data;
  jed_data_t jed;
};

parsed parse(const std::string &file, int32_t capacity = 4096) {
  parsed p;
  p.data.assign(static_cast<size_t>(capacity), 0xEE);
  p.jed = {p.data.data(), capacity, 0, 0};
  // The file's bytes are handed over without a terminator: a copy of exactly its length.
  std::vector<uint8_t> bytes(file.begin(), file.end());
  parse_jed_file(&p.jed, bytes.data(), static_cast<int32_t>(bytes.size()), DEVICE);
  return p;
}

TEST(LatticeJed, TakesRowsFeatureRowAndFeabitsFirstBitFirst) {
  jed_content c = jed_pattern(3);
  parsed p = parse(jed_file(DEVICE, c));
  EXPECT_EQ(p.jed.len, 3 * 128);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.begin() + 48), c.rows);
  // The rest of the buffer is cleared.
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + 48, p.data.end()), std::vector<uint8_t>(4096 - 48, 0));
  EXPECT_EQ(p.jed.feature_row, c.feature_row);
  EXPECT_EQ(p.jed.feabits, c.feabits);
}

TEST(LatticeJed, SkipsEverythingButBitsInsideAFieldAndStopsAtTheFirstTerminator) {
  // "0101" is byte 0x0A; blanks, line ends and letters between the bits do not count.
  std::string rows = "0 1\r\n0 1 x" + std::string(124, '0') + "*" + std::string(128, '1') + "*";
  std::string feature = "E" + std::string(63, '0') + "1\n Q" + std::string(15, '0') + "1*";
  std::string file = jed_header(DEVICE) + "L000000" + rows + "\nNOTE FEATURE_ROW*" + feature + "\n";
  parsed p = parse(file);
  EXPECT_EQ(p.jed.len, 128);
  EXPECT_EQ(p.data[0], 0x0A);
  EXPECT_EQ(p.data[16], 0x00);  // the bits after the first '*' are not configuration data
  EXPECT_EQ(p.jed.feature_row, uint64_t{1} << 63);
  EXPECT_EQ(p.jed.feabits, 1u << 15);
}

TEST(LatticeJed, ConfigurationDataMustLeaveRoomInTheBuffer) {
  std::string file = jed_file(DEVICE, jed_pattern(2));
  EXPECT_EQ(parse(file, 33).jed.len, 256);
  program_result_t r = run_in_child([&] { parse(file, 32); });
  EXPECT_EQ(r.err, "Error: malformed JED file: configuration data is too big\n");
  EXPECT_EQ(r.status, 1);
}

TEST(LatticeJed, EndsAtTheFileLengthWithoutATerminatingByte) {
  // The file ends right after the last Feature Row bit: no '*' within its length, and the byte
  // past its end (a '*' here) must not be read.
  jed_content c = jed_pattern(1);
  std::string whole = jed_header(DEVICE) + "L000000\n" + jed_rows_text(c.rows) + "*\nNOTE FEATURE_ROW*\nE" +
                      jed_bits(c.feature_row, 64) + jed_bits(c.feabits, 16) + "*";
  program_result_t r = run_in_child([&] {
    std::vector<uint8_t> bytes(whole.begin(), whole.end());
    std::vector<uint8_t> data(64);
    jed_data_t jed = {data.data(), 64, 0, 0};
    parse_jed_file(&jed, bytes.data(), static_cast<int32_t>(bytes.size() - 1), DEVICE);
  });
  EXPECT_EQ(r.err, "Error: malformed JED file: no field terminator found\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
