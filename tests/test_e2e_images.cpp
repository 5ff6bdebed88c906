// Images as toolchains write them, end to end on the bench: ELF and Intel HEX files for a
// family whose flash is at 0 (SAM D21) and one at 0x08000000 (STM32G0), placed by their
// addresses, sparse images leaving the units between their pieces untouched, and the faults
// that end a run before anything is erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "image_fixture.h"

namespace {

using image_fixture::elf;
using image_fixture::hex_file;
using image_fixture::hex_record;
using image_fixture::pattern;

std::string str(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

struct family_t {
  const char *name;
  const char *chip;  // the bench's chip line
  const char *target;
  uint32_t base;
  uint32_t unit;       // erase unit
  uint32_t flash_size;
};

void PrintTo(const family_t &f, std::ostream *os) { *os << f.name; }

const family_t SAMD21 = {"SAM D21", "chip samd id=0x10010300 flash_kb=256", "samd21", 0, 256, 256 * 1024};
const family_t STM32G0 = {"STM32G0", "chip stm32g0 flash_kb=128", "stm32g0", 0x08000000, 2048, 128 * 1024};

class E2eImages : public ::testing::TestWithParam<family_t> {
 protected:
  const family_t &f() const { return GetParam(); }
  std::string bench_text() const { return std::string("probe hid\n") + f().chip + " state=chip.state\n"; }
  // The whole flash read back.
  std::string flash(const e2e_bench &bench) const {
    program_result_t r = bench.run({"-t", f().target, "-r", "-f", bench.path("back.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    return bench.read("back.bin");
  }
  // Fills the flash with a known pattern, as old firmware and data would.
  void fill(const e2e_bench &bench, const std::string &old) const {
    bench.write("old.bin", old);
    program_result_t r = bench.run({"-t", f().target, "-e", "-p", "-f", bench.path("old.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_P(E2eImages, AnElfWithAGapLeavesTheUnitsBetweenItsSegmentsAlone) {
  e2e_bench bench(bench_text());
  std::string old = str(pattern(f().flash_size, 0x5A));
  fill(bench, old);
  // .text at the start of the flash, then a segment four units further on; the two units in
  // between hold calibration data that must survive.
  uint32_t u = f().unit;
  std::vector<uint8_t> text = pattern(u + 100, 1), cal = pattern(40, 2);
  uint32_t second = f().base + 4 * u + 8;
  bench.write("fw.elf", elf({{1, f().base, f().base, text}, {1, second, second, cal}}));
  program_result_t r = bench.run({"-b", "-t", f().target, "-p", "-v", "-f", bench.path("fw.elf")});
  ASSERT_EQ(r.status, 0) << r.err;
  char line[160];
  snprintf(line, sizeof(line), "Image: ELF, 2 segments, 0x%08x to 0x%08x (%u bytes)\n", f().base,
           second + 40 - 1, u + 100 + 40);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  // Each run of units is programmed and verified in turn.
  std::string actions = r.out.substr(r.out.find(line) + strlen(line));
  actions.erase(std::remove_if(actions.begin(), actions.end(), [](char ch) { return ch == '.' || ch == ','; }),
                actions.end());
  EXPECT_EQ(actions, "Programming done\nVerification done\nProgramming done\nVerification done\n");

  std::string expect = old;
  std::string text_unit = str(text) + std::string(2 * u - text.size(), '\xFF');
  expect.replace(0, text_unit.size(), text_unit);
  std::string cal_unit = std::string(8, '\xFF') + str(cal) + std::string(u - 48, '\xFF');
  expect.replace(4 * u, cal_unit.size(), cal_unit);
  EXPECT_TRUE(flash(bench) == expect) << "the units between the segments changed";

  // -v of the same ELF compares the same bytes; of another, it fails.
  r = bench.run({"-t", f().target, "-v", "-f", bench.path("fw.elf")});
  EXPECT_EQ(r.status, 0) << r.err;
  bench.write("other.elf", elf({{1, second, second, pattern(40, 3)}}));
  r = bench.run({"-t", f().target, "-v", "-f", bench.path("other.elf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: verification failed\n");
}

TEST_P(E2eImages, AHexFileAcross64KBGoesToItsAddresses) {
  e2e_bench bench(bench_text());
  std::vector<uint8_t> data = pattern(0x3000, 9);
  uint32_t at = f().base + 0x10000 - 0x1000;  // crosses a 64 KB boundary of its addresses
  bench.write("fw.hex", hex_file(at, data));
  program_result_t r = bench.run({"-b", "-t", f().target, "-e", "-p", "-v", "-f", bench.path("fw.hex")});
  ASSERT_EQ(r.status, 0) << r.err;
  char line[160];
  snprintf(line, sizeof(line), "Image: Intel HEX, 1 segment, 0x%08x to 0x%08x (12288 bytes)\n", at, at + 0x3000 - 1);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(flash(bench).substr(0xF000, 0x3000), str(data));

  // -o may be given when it agrees with the image.
  r = bench.run({"-t", f().target, "-v", "-o", "0xF000", "-f", bench.path("fw.hex")});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_P(E2eImages, FaultyImagesEndTheRunBeforeAnythingIsErased) {
  e2e_bench bench(bench_text());
  std::string old = str(pattern(f().flash_size, 0x33));
  fill(bench, old);
  char outside[160];
  snprintf(outside, sizeof(outside),
           "Error: ELF segment at 0x20000000 (1024 bytes) lies outside the flash (0x%08x to 0x%08x)\n", f().base,
           f().base + f().flash_size - 1);
  char disagree[160];
  snprintf(disagree, sizeof(disagree),
           "Error: offset 0x%x differs from the image's, which starts at offset 0x%x (address 0x%08x)\n", 2 * f().unit,
           f().unit, f().base + f().unit + 4);
  const std::string ela = hex_record(4, 0, {static_cast<uint8_t>(f().base >> 24), static_cast<uint8_t>(f().base >> 16)});
  struct fault_case {
    const char *name;
    std::string file;
    std::vector<std::string> extra;
    std::string err;
  };
  const fault_case cases[] = {
      {"ELF segment outside the flash",
       elf({{1, f().base, f().base, pattern(64, 1)}, {1, 0x20000000, 0x20000000, pattern(1024, 2)}}), {}, outside},
      {"HEX bad checksum", ela + hex_record(0, 0, {1, 2, 3, 4}) + hex_record(0, 4, {5, 6}, 0x77) + hex_record(1, 0, {}),
       {}, "Error: Intel HEX line 3: bad checksum\n"},
      {"HEX truncated", ela + hex_record(0, 0, {1, 2, 3, 4}), {},
       "Error: Intel HEX file ends without an end-of-file record (truncated after line 2)\n"},
      {"-o disagreeing", elf({{1, f().base + f().unit + 4, f().base + f().unit + 4, pattern(64, 1)}}),
       {"-o", std::to_string(2 * f().unit)}, disagree},
      {"raw image longer than the flash", std::string(f().flash_size + 1, 'x'), {},
       "Error: file is too big for the selected target\n"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    bench.write("bad.img", c.file);
    std::vector<std::string> args = {"-t", f().target, "-e", "-p", "-v", "-f", bench.path("bad.img")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    program_result_t r = bench.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(flash(bench) == old) << "the flash changed";
  }

  // With -z the image is cut to the size asked for.
  bench.write("big.bin", std::string(f().flash_size + 1, 'x'));
  program_result_t r = bench.run({"-t", f().target, "-e", "-p", "-z", std::to_string(f().flash_size), "-f",
                                  bench.path("big.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flash(bench), std::string(f().flash_size, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Families, E2eImages, ::testing::Values(SAMD21, STM32G0),
                         [](const ::testing::TestParamInfo<family_t> &i) {
                           return std::string(i.param.target);
                         });

}  // namespace

namespace {

// The GD32F4xx erases whole sectors (16 to 256 KB): a sparse image leaves the sectors between
// its pieces alone, and pieces that share a sector are programmed in one run, so that its
// erase does not wipe the piece written before.
TEST(E2eImagesGd32f4, ASparseImageSplitsOnlyAtWholeSectors) {
  e2e_bench bench("probe bulk packet=512\nchip gd32f4 flash_kb=1024 fill=0x5A state=chip.state\n");
  const uint32_t base = 0x08000000;
  std::vector<uint8_t> a = pattern(100, 1), b = pattern(200, 2), c = pattern(300, 3);
  // Sector 0 (16 KB); sectors 1 to 3 untouched; sector 4 (64 KB from 0x10000) holds two pieces
  // 32 KB apart, with a whole 16 KB granule between them.
  bench.write("fw.elf", elf({{1, base, base, a}, {1, base + 0x10100, base + 0x10100, b},
                             {1, base + 0x18000, base + 0x18000, c}}));
  program_result_t r = bench.run({"-t", "gd32f4xx", "-p", "-v", "-f", bench.path("fw.elf")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = bench.run({"-t", "gd32f4xx", "-r", "-z", "0x20000", "-f", bench.path("back.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string flash = bench.read("back.bin");
  EXPECT_EQ(flash.substr(0, 100), str(a));
  EXPECT_EQ(flash.substr(100, 0x4000 - 100), std::string(0x4000 - 100, '\xFF'));
  EXPECT_EQ(flash.substr(0x4000, 0xC000), std::string(0xC000, '\x5A')) << "sectors 1 to 3 changed";
  EXPECT_EQ(flash.substr(0x10100, 200), str(b)) << "the first piece of sector 4 was erased again";
  EXPECT_EQ(flash.substr(0x18000, 300), str(c));
  EXPECT_EQ(flash.substr(0x20000 - 16, 16), std::string(16, '\xFF'));
}

}  // namespace
