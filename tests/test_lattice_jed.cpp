// The JED reader on files made in the test: the fuses it takes from the fuse lists by their
// fuse numbers, the Feature Row, usercode and security fields, the fields it skips whole, the
// fuse checksum and fuse count it checks against the fuse list, and the limit of the caller's
// buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jed_fixture.h"
#include "run_program.h"
#include "targets/lattice_jed.h"

namespace {

constexpr const char *DEVICE = "LCMXO2-1200HC";
constexpr jed_device_t MXO2_1200 = {DEVICE, 2175, 511};
// A device of two configuration rows and one UFM page keeps hand-made files small.
constexpr jed_device_t TINY = {DEVICE, 2, 1};
constexpr jed_device_layout TINY_LAYOUT = {DEVICE, 2, 1};

struct parsed {
  std::vector<uint8_t> data;
  jed_data_t jed;
};

parsed parse(const std::string &file, const jed_device_t &device = MXO2_1200, int32_t capacity = 2 * 1024 * 1024) {
  parsed p;
  p.data.assign(static_cast<size_t>(capacity), 0xEE);
  p.jed = {};
  p.jed.data = p.data.data();
  p.jed.len = capacity;
  // The file's bytes are handed over without a terminator: a copy of exactly its length.
  std::vector<uint8_t> bytes(file.begin(), file.end());
  parse_jed_file(&p.jed, bytes.data(), static_cast<int32_t>(bytes.size()), device);
  return p;
}

std::string parse_error(const std::string &file, const jed_device_t &device = MXO2_1200) {
  program_result_t r = run_in_child([&] { parse(file, device); });
  EXPECT_EQ(r.status, 1) << r.err;
  return r.err;
}

std::vector<uint8_t> pages(int count, uint8_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(count) * 16);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(seed + i * 11);
  return v;
}

TEST(LatticeJed, MapsEachFuseListByItsFuseNumberAndTakesUsercodeAndSecurity) {
  jed_content c = jed_design(DEVICE);
  c.ufm = {{"EBR_INIT DATA", 500, pages(3, 7)}, {"TAG DATA", 0, pages(2, 90)}};
  c.usercode = 0x89ABCDEF;
  c.g = JED_G_SECURITY;
  parsed p = parse(jed_file(DEVICE, c));
  EXPECT_EQ(p.jed.len, 2175 * 128);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.begin() + 2175 * 16), c.rows);
  const size_t ufm = 2175 * 16;
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + ufm, p.data.begin() + ufm + 32), c.ufm[1].pages);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + ufm + 500 * 16, p.data.begin() + ufm + 503 * 16), c.ufm[0].pages);
  // Pages no field lists take the F0 default, and so does the rest of the buffer's fuses.
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin() + ufm + 32, p.data.begin() + ufm + 500 * 16),
            std::vector<uint8_t>(498 * 16, 0));
  EXPECT_TRUE(p.jed.ufm_data);
  std::vector<int> held;
  for (int i = 0; i < JED_MAX_UFM_PAGES; i++)
    if (p.jed.ufm_held[i]) held.push_back(i);
  EXPECT_EQ(held, (std::vector<int>{0, 1, 500, 501, 502}));
  EXPECT_TRUE(p.jed.has_usercode);
  EXPECT_EQ(p.jed.usercode, 0x89ABCDEFu);
  EXPECT_EQ(p.jed.g_fuses, JED_G_SECURITY);
  EXPECT_EQ(p.jed.feature_row, c.feature_row);
  EXPECT_EQ(p.jed.feabits, c.feabits);

  // Without UFM fields, usercode or G field: nothing of them is taken.
  parsed plain = parse(jed_file(DEVICE, jed_design(DEVICE)));
  EXPECT_FALSE(plain.jed.ufm_data);
  EXPECT_FALSE(plain.jed.has_usercode);
  EXPECT_EQ(plain.jed.g_fuses, 0u);
}

// A file checked by hand: fuse 0 set (byte 0 = 0x01), fuses 136-143 set (byte 17 = 0xFF), the UFM
// page's fuses 264-271 set (byte 33 = 0xFF): the checksum is 0x01 + 0xFF + 0xFF = 0x01FF. With
// F1 and the UFM page not listed, its 16 bytes of 0xFF add 0x0FF0: 0x10F0.
std::string hand_checked(const std::string &default_state, bool with_page, const std::string &checksum) {
  std::string zeros112(112, '0');
  std::string s = jed_header(DEVICE) + "QF384*\n" + default_state + "L000000\n1" + std::string(127, '0') + "\n" +
                  "00000000" + "11111111" + zeros112 + "*\n";
  if (with_page) s += "NOTE TAG DATA*\nL000256\n00000000" "11111111" + zeros112 + "*\n";
  return s + "C" + checksum + "*\nNOTE FEATURE_ROW*\nE" + std::string(64, '0') + "\n" + std::string(16, '0') +
         "*\n\x03" "9A3C\n";
}

TEST(LatticeJed, FuseChecksumOfAHandCheckedFileCountsEveryFuseOfTheCount) {
  parsed p = parse(hand_checked("F0*\n", true, "01FF"), TINY, 64);
  EXPECT_EQ(p.data[0], 0x01);
  EXPECT_EQ(p.data[17], 0xFF);
  EXPECT_EQ(p.data[33], 0xFF);
  EXPECT_TRUE(p.jed.ufm_held[0]);
  parsed ones = parse(hand_checked("F1*\n", false, "10F0"), TINY, 64);
  EXPECT_EQ(std::vector<uint8_t>(ones.data.begin() + 32, ones.data.begin() + 48), std::vector<uint8_t>(16, 0xFF));
  EXPECT_FALSE(ones.jed.ufm_held[0]);  // the default fills the page but the file does not hold it

  EXPECT_EQ(parse_error(hand_checked("F0*\n", true, "01FE"), TINY),
            "Error: malformed JED file: C field 0x01FE does not match the fuse checksum 0x01FF\n");
  EXPECT_EQ(parse_error(hand_checked("F0*\n", false, "10F0"), TINY),
            "Error: malformed JED file: C field 0x10F0 does not match the fuse checksum 0x0100\n");
  // The generator's checksum agrees with the hand count.
  jed_content c;
  c.rows.assign(32, 0);
  c.rows[0] = 0x01;
  c.rows[17] = 0xFF;
  c.ufm = {{"TAG DATA", 0, std::vector<uint8_t>(16, 0)}};
  c.ufm[0].pages[1] = 0xFF;
  EXPECT_EQ(jed_checksum(c, 384, 2), 0x01FF);
}

TEST(LatticeJed, RefusesAFileThatDoesNotFitTheDeviceOrItsOwnCounts) {
  jed_content two_rows = jed_pattern(2);
  jed_content one_row = jed_pattern(1);
  jed_content page = two_rows;
  page.ufm = {{"TAG DATA", 0, pages(1, 5)}};
  jed_content beyond = two_rows;
  beyond.ufm = {{"TAG DATA", 1, pages(1, 5)}};
  jed_content short_row = two_rows;
  jed_content short_page = page;
  const std::string header = jed_header(DEVICE);
  const std::string feature = "NOTE FEATURE_ROW*\nE" + std::string(80, '0') + "*\n";
  struct case_t {
    const char *name;
    std::string file;
    const char *error;
  };
  const std::vector<case_t> cases = {
      {"one row of two", jed_file(TINY_LAYOUT, one_row), "the fuse list holds 1 of the 2 configuration rows of LCMXO2-1200HC"},
      {"no fuse count, one row", jed_file(TINY_LAYOUT, one_row, jed_without_qf()),
       "the fuse list holds 1 of the 2 configuration rows of LCMXO2-1200HC"},
      {"QF below the configuration", jed_file(TINY_LAYOUT, two_rows, jed_with_qf(128)),
       "QF128 holds fewer rows than the 2 configuration rows of LCMXO2-1200HC"},
      {"QF past the device", jed_file(TINY_LAYOUT, two_rows, jed_with_qf(512)),
       "QF512 holds more fuses than LCMXO2-1200HC has (2 configuration rows and 1 UFM pages)"},
      {"QF not whole rows", jed_file(TINY_LAYOUT, two_rows, jed_with_qf(300)), "QF300 is not a whole number of 128-bit rows"},
      {"a page past the QF count", jed_file(TINY_LAYOUT, page, jed_with_qf(256)), "field L0000256 runs past the QF256 fuses"},
      {"a page past the device", jed_file(TINY_LAYOUT, beyond), "field L0000384 runs past the end of LCMXO2-1200HC (2 configuration rows and 1 UFM pages)"},
      {"four rows on a device of two rows and a page", jed_file(TINY_LAYOUT, jed_pattern(4), jed_without_qf()),
       "field L000000 runs past the end of LCMXO2-1200HC (2 configuration rows and 1 UFM pages)"},
      {"checksum off by one", jed_file(TINY_LAYOUT, page, jed_checksum_off(1)), "C field 0x"},
      {"F2", header + "F2*\nL000000 0*\n" + feature, "F field must be F0 or F1"},
      {"C of three digits", header + "C123*\nL000000 0*\n" + feature, "C field must hold 4 hex digits"},
      {"G with an unknown bit", header + "G8*\nL000000 0*\n" + feature, "G field must be a number of bits 0 to 2"},
      {"usercode in ASCII", header + "UAabcd*\nL000000 0*\n" + feature, "U field must be UH and at most 8 hex digits"},
      {"L without its number", header + "L 0101*\n" + feature, "L field without its first fuse number"},
  };
  for (const case_t &k : cases) {
    std::string err = parse_error(k.file, TINY);
    EXPECT_EQ(err.rfind(std::string("Error: malformed JED file: ") + k.error, 0), 0u) << k.name << ": " << err;
  }
  // A configuration field of whole bytes but one byte short of whole rows, and a UFM field
  // likewise.
  std::string rows_text = jed_rows_text(short_row.rows);
  rows_text.resize(rows_text.size() - 9);  // the last 8 bits and the line end
  EXPECT_EQ(parse_error(header + "L000000\n" + rows_text + "\n*\n" + feature, TINY),
            "Error: malformed JED file: size of the configuration data must be a multiple of 128\n");
  std::string page_text = jed_rows_text(short_page.ufm[0].pages);
  page_text.resize(page_text.size() - 9);
  EXPECT_EQ(parse_error(header + "L000000\n" + jed_rows_text(two_rows.rows) + "*\nL000256\n" + page_text + "*\n" + feature, TINY),
            "Error: malformed JED file: field L000256 of 120 fuses is not whole 128-bit rows\n");
}

TEST(LatticeJed, SkipsNotesWholeAndEverythingButBitsInsideAFuseField) {
  // A note whose text holds "L000000" is no fuse list; nor is the design specification after STX.
  jed_content c = jed_pattern(2);
  std::string file = jed_file(TINY_LAYOUT, c);
  std::string decoys = "NOTE the fuse list opens with L000000 1111*\n";
  file.insert(file.find("QF"), decoys);
  file.insert(1, "L000000 1111 design ");
  parsed p = parse(file, TINY, 64);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.begin() + 32), c.rows);

  // "0101" is byte 0x0A; blanks, line ends and letters between the bits do not count.
  std::string rows = "0 1\r\n0 1 x" + std::string(124, '0') + std::string(128, '1') + "*";
  std::string feature = "E" + std::string(63, '0') + "1\n Q" + std::string(15, '0') + "1*";
  std::string odd = jed_header(DEVICE) + "L000000\n" + rows + "\nNOTE FEATURE_ROW*" + feature + "\n";
  p = parse(odd, TINY, 64);
  EXPECT_EQ(p.jed.len, 256);
  EXPECT_EQ(p.data[0], 0x0A);
  EXPECT_EQ(p.data[16], 0xFF);
  EXPECT_EQ(p.jed.feature_row, uint64_t{1} << 63);
  EXPECT_EQ(p.jed.feabits, 1u << 15);
}

TEST(LatticeJed, ConfigurationDataMustLeaveRoomInTheBuffer) {
  std::string file = jed_file(TINY_LAYOUT, jed_pattern(2));
  EXPECT_EQ(parse(file, TINY, 49).jed.len, 256);  // two rows and the UFM page, and a byte to spare
  program_result_t r = run_in_child([&] { parse(file, TINY, 32); });
  EXPECT_EQ(r.err, "Error: malformed JED file: configuration data is too big\n");
  EXPECT_EQ(r.status, 1);
}

TEST(LatticeJed, EndsAtTheFileLengthWithoutATerminatingByte) {
  // The file ends right after the last Feature Row bit: no '*' within its length, and the byte
  // past its end (a '*' here) must not be read.
  jed_content c = jed_pattern(2);
  std::string whole = jed_header(DEVICE) + "L000000\n" + jed_rows_text(c.rows) + "*\nNOTE FEATURE_ROW*\nE" +
                      jed_bits(c.feature_row, 64) + jed_bits(c.feabits, 16) + "*";
  program_result_t r = run_in_child([&] {
    std::vector<uint8_t> bytes(whole.begin(), whole.end());
    std::vector<uint8_t> data(64);
    jed_data_t jed = {};
    jed.data = data.data();
    jed.len = 64;
    parse_jed_file(&jed, bytes.data(), static_cast<int32_t>(bytes.size() - 1), TINY);
  });
  EXPECT_EQ(r.err, "Error: malformed JED file: no field terminator found\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
