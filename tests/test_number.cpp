// Numbers read as strtoul() with base 0 reads them, limited to 32 bits.
#include <gtest/gtest.h>

#include <string>

#include "number.h"
#include "run_program.h"

namespace {

TEST(ParseNumber, ReadsLikeStrtoulWithBaseZero) {
  struct case_t {
    const char *text;
    uint32_t value;
    int consumed;  // characters up to where the number stopped
  };
  const case_t cases[] = {
      {"123", 123, 3},
      {"0x1F,", 31, 4},
      {"0X1f", 31, 4},
      {"017", 15, 3},
      {"089", 0, 1},  // octal stops at the 8
      {"0x", 0, 1},   // no hex digit: the 0 alone is the number
      {"0", 0, 1},
      {"  \t42;", 42, 5},
      {"+7", 7, 2},
      {"-1", 0xFFFFFFFF, 2},
      {"-0x10", 0xFFFFFFF0, 5},
      {"-4294967295", 1, 11},
      {"4294967295", 0xFFFFFFFF, 10},
      {"0xFFFFFFFF:", 0xFFFFFFFF, 10},
      {"", 0, 0},
      {"junk", 0, 0},
      {"- 5", 0, 0},  // the sign must stand right before the digits
      {"--5", 0, 0},
      {":", 0, 0},
  };
  for (const case_t &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_number(c.text, &end), c.value) << "'" << c.text << "'";
    EXPECT_EQ(end - c.text, c.consumed) << "'" << c.text << "'";
  }
}

TEST(ParseNumber, RefusesNumbersBeyond32BitsWhateverTheSign) {
  struct case_t {
    const char *text;
    const char *err;
  };
  const case_t cases[] = {
      {"4294967296", "Error: number '4294967296' does not fit in 32 bits\n"},
      {" 0x100000000,rest", "Error: number '0x100000000' does not fit in 32 bits\n"},
      {"-4294967296", "Error: number '-4294967296' does not fit in 32 bits\n"},
      {"0777777777777", "Error: number '0777777777777' does not fit in 32 bits\n"},
      {"123456789012345678901234567890", "Error: number '123456789012345678901234567890' does not fit in 32 bits\n"},
  };
  for (const case_t &c : cases) {
    program_result_t r = run_in_child([&] { parse_number(c.text, nullptr); });
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
}

}  // namespace
