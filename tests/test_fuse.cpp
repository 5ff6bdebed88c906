// The fuse command language against a driver whose sections live in memory. Every command runs
// in a child process; the driver logs its reads and writes on the standard error, so that a
// transcript shows the calls, the output and the error in the order they happened.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "run_program.h"
#include "target.h"
#include "temp_file.h"

namespace {

// Checks the fuse command parser and executor by comparing complete transcripts. The global
// sections are the memory behind fake_driver, whose read and write functions log each call.
// run_cases fills the sections, has run_fuse carry out one command string in a child process, and
// compares what comes back; the file tests do the same by hand because their transcripts hold file
// names. The sections must be set before run_fuse is called.
struct fake_section {
  std::vector<uint8_t> bytes;
  int reported = -1;  // the length fuse_read returns; -1: the real one
};

std::vector<fake_section> sections;

int fake_fuse_read(int section, uint8_t *data) {
  // The call is logged before the section number is checked, so a read of a missing section still
  // shows in the transcript.
  fprintf(stderr, "[read %d]\n", section);
  // A length of 0 is how the driver says that a section does not exist. Section 5 takes this path,
  // while section 2 is in the vector and returns 0 through its reported length.
  if (section < 0 || section >= static_cast<int>(sections.size())) return 0;
  const fake_section &s = sections[static_cast<size_t>(section)];
  // Only the real bytes are copied, whatever length is reported. Section 3 claims 2049 bytes but
  // holds none, so the claim is tested without overrunning the caller's buffer.
  std::copy(s.bytes.begin(), s.bytes.end(), data);
  return s.reported >= 0 ? s.reported : static_cast<int>(s.bytes.size());
}

void fake_fuse_write(int section, uint8_t *data) {
  fprintf(stderr, "[write %d:", section);
  // A write to a section outside the vector throws here instead of being ignored. The loop then
  // takes as many bytes from data as the section holds, so a write always replaces the whole
  // section.
  fake_section &s = sections.at(static_cast<size_t>(section));
  for (size_t i = 0; i < s.bytes.size(); i++) {
    s.bytes[i] = data[i];
    fprintf(stderr, " %02x", data[i]);
  }
  fprintf(stderr, "]\n");
}

// The entries are matched by position: the ninth is the fuse read, the tenth the fuse write. All
// others are null, so the fuse commands can be tested only as long as they call nothing else of
// the driver.
const target_ops_t fake_driver = {nullptr, nullptr, nullptr, nullptr, nullptr,         nullptr,
                                  nullptr, nullptr, fake_fuse_read, fake_fuse_write, nullptr, nullptr};

// Bit 0 is the lowest bit of the first byte, so as a 32-bit number this section reads 0x3C81FF00.
// Most expected values below derive from that.
const std::vector<uint8_t> SECTION_0 = {0x00, 0xFF, 0x81, 0x3C};
// Every byte is 0x10 plus its offset, so a byte taken from the wrong place is recognised by its
// value.
const std::vector<uint8_t> SECTION_1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const char *const SECTION_1_PRINTED =
    "0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x18 0x19 0x1a 0x1b 0x1c 0x1d 0x1e 0x1f \n";

// Section 0 of 4 bytes, section 1 of 16 bytes, no section 2, and a section 3 whose driver
// claims more than a section may hold.
void reset_sections(const std::vector<uint8_t> &section_0 = SECTION_0) {
  // Sections 0 and 1 leave reported at -1 and so return their true size. The last one is one byte
  // over the limit, the smallest length that must be refused.
  sections = {{section_0}, {SECTION_1}, {{}, 0}, {{}, TARGET_FUSE_SECTION_SIZE + 1}};
}

std::string run_fuse(const std::string &cmd, bool verbose_output, int exit_code) {
  return child_transcript(
      [&] {
        // Set inside the lambda for every run, so that no command inherits the setting of the one
        // before it.
        g_verbose = verbose_output;
        target_fuse_commands(&fake_driver, cmd.c_str());
      },
      exit_code);
}

struct fuse_case {
  const char *cmd;
  bool verbose;
  // The content of section 0 before the command; the other sections start the same in every case.
  std::vector<uint8_t> section_0;
  int exit_code;
  std::string transcript;
};

void run_cases(const std::vector<fuse_case> &cases) {
  for (const fuse_case &c : cases) {
    // Names the failing case as it would be typed on the command line. The check below does not
    // stop the loop, so the remaining cases still run.
    SCOPED_TRACE(std::string("-F '") + c.cmd + "'" + (c.verbose ? " -b" : ""));
    reset_sections(c.section_0);
    EXPECT_EQ(run_fuse(c.cmd, c.verbose, c.exit_code), c.transcript);
  }
}

const std::vector<uint8_t> ALL_ONES = {0xFF, 0xFF, 0xFF, 0xFF};
// The first byte is 1010 0101 in binary: bits 7:4 give 0xa and bit 5 gives 1.
const std::vector<uint8_t> A5 = {0xA5, 0xFF, 0x81, 0x3C};

TEST(FuseCommands, WritesBitFieldsByReadModifyWrite) {
  run_cases({
      {"w,1,1", false, SECTION_0, 0, "[read 0]\n[write 0: 02 ff 81 3c]\n"},
      // Bit 8 is bit 0 of byte 1; bit 7 is bit 7 of byte 0.
      {"w,8:7,0", false, ALL_ONES, 0, "[read 0]\n[write 0: 7f fe ff ff]\n"},
      {"w1,19:4,0xABCD", false, SECTION_0, 0,
       "[read 1]\n[write 1: d0 bc 1a 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f]\n"},
      {"w1,31:0,0xFFFFFFFF", false, SECTION_0, 0,
       "[read 1]\n[write 1: ff ff ff ff 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f]\n"},
      {"w,31:0,0", true, ALL_ONES, 0,
       "[read 0]\n  writing value 0x0 to bits 31:0 in section 0: [write 0: 00 00 00 00]\nOK\n"},
      {"w1,127,0", true, SECTION_0, 0,
       "[read 1]\n  writing value 0x0 to bit 127 in section 1: "
       "[write 1: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f]\nOK\n"},
  });
}

// For "12:" the field is 12:0, and the low 13 bits of 0x3C81FF00 are 0x1f00. A comma after the
// range may be left out, and repeating the letter r does not repeat the read.
TEST(FuseCommands, ReadsBitFieldsAndWholeSections) {
  run_cases({
      {"r,7:4,", false, A5, 0, "[read 0]\n0xa (10)\n"},
      {"r,7:4", false, A5, 0, "[read 0]\n0xa (10)\n"},
      {"r,7:4", true, A5, 0, "[read 0]\n  reading bits 7:4 from section 0: 0xa (10)\n"},
      {"r,5", true, A5, 0, "[read 0]\n  reading bit 5 from section 0: 0x1 (1)\n"},
      // An empty low index reads as 0.
      {"r,12:", false, SECTION_0, 0, "[read 0]\n0x1f00 (7936)\n"},
      {"r,31:0,", false, SECTION_0, 0, "[read 0]\n0x3c81ff00 (1015152384)\n"},
      {"r1,127:96", false, SECTION_0, 0, "[read 1]\n0x1f1e1d1c (522067228)\n"},
      {"r1,:", false, SECTION_0, 0, std::string("[read 1]\n") + SECTION_1_PRINTED},
      {"r1,:,", false, SECTION_0, 0, std::string("[read 1]\n") + SECTION_1_PRINTED},
      {"r1,:", true, SECTION_0, 0,
       std::string("[read 1]\n  reading 16 byte(s) from section 1: ") + SECTION_1_PRINTED},
      {"rrr,:", false, SECTION_0, 0, "[read 0]\n0x00 0xff 0x81 0x3c \n"},
  });
}

TEST(FuseCommands, VerifiesBitFieldsAgainstTheWholeValue) {
  run_cases({
      {"rwv,3:0,5", true, SECTION_0, 0,
       "[read 0]\n  reading bits 3:0 from section 0: 0x0 (0)\n"
       "  writing value 0x5 to bits 3:0 in section 0: [write 0: 05 ff 81 3c]\nOK\n"
       "[read 0]\n  verifying bits 3:0 from section 0: OK\n"},
      {"v,23:16,0x81", false, SECTION_0, 0, "[read 0]\n[read 0]\n"},
      {"v,8,1", true, SECTION_0, 0, "[read 0]\n[read 0]\n  verifying bit 8 from section 0: OK\n"},
      {"v,31:0,0x3c81ff01", false, SECTION_0, 1,
       "[read 0]\n[read 0]\nError: expected 0x3c81ff01 (1015152385), got 0x3c81ff00 (1015152384)\n"},
  });
}

// Cases without a read line are refused from the text alone; the bounds check needs the section's
// length and so follows the read. "w,0:1" breaks two rules and reports the missing value. The
// extreme ranges guard the width calculation: 0x7fffffff down to 0x80000000, taken as -2147483648,
// spans 2^32 bits, which would wrap to 0 in 32 bits and pass as narrow. The last case is one bit
// wide, so it passes the width check and fails on its position.
TEST(FuseCommands, ChecksTheCommandBeforeTouchingTheSection) {
  const char *const no_value = "Error: value or name is required for fuse write and verify operations\n";
  const char *const too_wide = "Error: bit range must be 32 bits or less\n";
  run_cases({
      {"w,1", false, SECTION_0, 1, no_value},
      {"v1,3:0", false, SECTION_0, 1, no_value},
      {"w,0:1", false, SECTION_0, 1, no_value},
      {"r,0:1,", false, SECTION_0, 1, "Error: bit range must be specified in a descending order\n"},
      {"r1,32:0,", false, SECTION_0, 1, too_wide},
      {"r,0x7fffffff:0x80000000,", false, SECTION_0, 1, too_wide},
      {"r,-1:0x80000000,", false, SECTION_0, 1, too_wide},
      // A missing section is reported before any output of the command.
      {"r2,:", true, SECTION_0, 1, "[read 2]\nError: requested section (2) does not exist on the target\n"},
      {"w5,1,1", true, SECTION_0, 1, "[read 5]\nError: requested section (5) does not exist on the target\n"},
      {"r3,0", false, SECTION_0, 1, "[read 3]\nError: internal: section (3) reports 2049 byte(s), more than 2048\n"},
      // A field must lie inside the section.
      {"r,32,", true, SECTION_0, 1, "[read 0]\nError: bit range 32:32 is outside section (0) of 4 byte(s)\n"},
      {"r,3:-1,", true, SECTION_0, 1, "[read 0]\nError: bit range 3:-1 is outside section (0) of 4 byte(s)\n"},
      {"w1,128:100,0", true, SECTION_0, 1,
       "[read 1]\nError: bit range 128:100 is outside section (1) of 16 byte(s)\n"},
      {"r,0x80000000:0x80000000,", false, SECTION_0, 1,
       "[read 0]\nError: bit range -2147483648:-2147483648 is outside section (0) of 4 byte(s)\n"},
  });
}

TEST(FuseCommands, WholeSectionModeOnlyReads) {
  run_cases({
      {"w,:,1", false, SECTION_0, 1, "Error: write operation requires a bit or a bit range specification\n"},
      {"rw,:,1", false, SECTION_0, 1, "Error: write operation requires a bit or a bit range specification\n"},
      {"v,:,1", false, SECTION_0, 1, "Error: verify operation requires a bit or a bit range specification\n"},
      {"r,:;v,:", false, SECTION_0, 1, "Error: value or name is required for fuse write and verify operations\n"},
  });
}

// The whole list is read before any command runs: a fault anywhere in its text, or a value that
// its field cannot hold, leaves the chip as it was. The first fault in the text is the one named.
TEST(FuseCommands, AFaultInTheListStopsItBeforeAnyCommandRuns) {
  run_cases({
      {"w,7:0,0x12junk", false, SECTION_0, 1, "Error: junk at the end of the fuse operations: 'junk'\n"},
      {"w,1,1;r,1;w1,4,0;x", false, SECTION_0, 1, "Error: no fuse operations spefified\n"},
      {"w,1,1;r1", false, SECTION_0, 1, "Error: fuse index is required\n"},
      {"w,1,1;r,0:1,;w,*", false, SECTION_0, 1, "Error: bit range must be specified in a descending order\n"},
      {"w,1,1;w,*;r,0:1,", false, SECTION_0, 1,
       "Error: value or name is required for fuse write and verify operations\n"},
      // Values wider than their field.
      {"w,1,2", false, SECTION_0, 1, "Error: value 0x2 does not fit in bit 1\n"},
      {"w,3:0,0x1F5", false, SECTION_0, 1, "Error: value 0x1f5 does not fit in bits 3:0\n"},
      {"wv,0,3", false, SECTION_0, 1, "Error: value 0x3 does not fit in bit 0\n"},
      {"r,0;v,7:4,0x10", false, SECTION_0, 1, "Error: value 0x10 does not fit in bits 7:4\n"},
      // A negative section is one no target has, in every mode.
      {"r-1,:,", false, SECTION_0, 1, "Error: requested section (-1) does not exist on the target\n"},
      {"r4294967295,:,", false, SECTION_0, 1, "Error: requested section (-1) does not exist on the target\n"},
      {"w,1,1;w-1,3:0,1", false, SECTION_0, 1, "Error: requested section (-1) does not exist on the target\n"},
      {"r-2,*,f", false, SECTION_0, 1, "Error: requested section (-2) does not exist on the target\n"},
      // What needs the section is still found as its command runs.
      {"w,1,1;w5,1,1", false, SECTION_0, 1,
       "[read 0]\n[write 0: 02 ff 81 3c]\n[read 5]\nError: requested section (5) does not exist on the target\n"},
  });
}

TEST(FuseCommands, RunsCommandsInOrderAndRefusesWhatFollowsThem) {
  const char *const none = "Error: no fuse operations spefified\n";
  const char *const no_index = "Error: fuse index is required\n";
  run_cases({
      // Later commands see earlier writes.
      {"w,1,1;r,1;w1,4,0", false, SECTION_0, 0,
       "[read 0]\n[write 0: 02 ff 81 3c]\n[read 0]\n0x1 (1)\n"
       "[read 1]\n[write 1: 00 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f]\n"},
      {"", false, SECTION_0, 1, none},
      {"x,1,1", false, SECTION_0, 1, none},
      {";r,1", false, SECTION_0, 1, none},
      {"w,1,1;", false, SECTION_0, 1, none},
      {"r", false, SECTION_0, 1, no_index},
      {"r1", false, SECTION_0, 1, no_index},
      {"r1:3", false, SECTION_0, 1, no_index},
      {"rx,1", false, SECTION_0, 1, no_index},
      // What follows a command is refused before the command is carried out.
      {"w,1,1x", false, SECTION_0, 1, "Error: junk at the end of the fuse operations: 'x'\n"},
      {"r,1 ,1", false, SECTION_0, 1, "Error: junk at the end of the fuse operations: ' ,1'\n"},
      {"r,:5", false, SECTION_0, 1, "Error: junk at the end of the fuse operations: '5'\n"},
      // The junk is shown on the error line it belongs to, whatever it holds.
      {"r,1\nError: forged\t\x1b[0m", false, SECTION_0, 1,
       "Error: junk at the end of the fuse operations: '\\nError: forged\\t\\x1b[0m'\n"},
  });
}

// ---- File mode ----

std::string bytes_of(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

TEST(FuseFiles, SavesAWholeSection) {
  // The old content is longer than the section, so the comparison fails unless saving cuts the
  // file down to the 4 bytes.
  std::string out = write_temp_file("fuse_out.bin", "stale content longer than the section");
  reset_sections();
  EXPECT_EQ(run_fuse("r,*," + out, false, 0), "[read 0]\n");
  EXPECT_EQ(read_file(out), bytes_of(SECTION_0));

  // The name runs to the next ';' and may hold commas.
  std::string comma = ::testing::TempDir() + "vorn_fuse_" + std::to_string(getpid()) + "_a,b.bin";
  // The second command must run too, which shows that the ';' was not taken into the file name.
  EXPECT_EQ(run_fuse("r1,*," + comma + ";r,1", true, 0),
            "[read 1]\n  saving 16 byte(s) from section 1 into file '" + comma + "': OK\n" +
                "[read 0]\n  reading bit 1 from section 0: 0x0 (0)\n");
  EXPECT_EQ(read_file(comma), bytes_of(SECTION_1));
  std::remove(comma.c_str());
  std::remove(out.c_str());

  // Without a name the section is read and saving it fails.
  EXPECT_EQ(run_fuse("r,*", false, 1), "[read 0]\nError: output file name is not specified\n");
}

TEST(FuseFiles, WritesASectionFromAFile) {
  std::string file4 = write_temp_file("fuse_4.bin", bytes_of({0xDE, 0xAD, 0xBE, 0xEF}));
  std::string file8 = write_temp_file("fuse_8.bin", bytes_of({1, 2, 3, 4, 5, 6, 7, 8}));

  reset_sections();
  EXPECT_EQ(run_fuse("wv,*," + file4, true, 0),
            "[read 0]\n  writing 4 byte(s) to section 0 from file '" + file4 + "': [write 0: de ad be ef]\nOK\n" +
                "[read 0]\n  verifying 4 byte(s) from section 0 using file '" + file4 + "': OK\n");

  // A longer file is used up to the section size; a shorter one is refused.
  reset_sections();
  EXPECT_EQ(run_fuse("w,*," + file8, false, 0), "[read 0]\n[write 0: 01 02 03 04]\n");
  reset_sections();
  // The size check follows the read, which supplies the section size, and precedes the write: no
  // write line may appear.
  EXPECT_EQ(run_fuse("w1,*," + file8, false, 1),
            "[read 1]\nError: file size (8 byte(s)) is less than section size (16 byte(s))\n");
}

TEST(FuseFiles, ComparesASectionWithAFile) {
  // A shorter file verifies only its own length.
  std::string prefix = write_temp_file("fuse_prefix.bin", bytes_of({0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
  std::string differs = write_temp_file("fuse_differs.bin", bytes_of({0x10, 0x11, 0x12, 0x13, 0x14, 0x99, 0x16}));
  reset_sections();
  EXPECT_EQ(run_fuse("v1,*," + prefix, true, 0),
            "[read 1]\n[read 1]\n  verifying 6 byte(s) from section 1 using file '" + prefix + "': OK\n");
  // "Expected" is the file's byte and "got" the section's. The file's next byte, 0x16, matches
  // again, so a single difference is enough to fail.
  EXPECT_EQ(run_fuse("v1,*," + differs, false, 1), "[read 1]\n[read 1]\nError: at offset 5 expected 0x99, got 0x15\n");
}

TEST(FuseFiles, RefusesIncompleteOrConflictingCommandsBeforeReading) {
  const char *const exclusive = "Error: mutually exclusive fuse actions specified\n";
  const char *const no_name = "Error: value or name is required for fuse write and verify operations\n";
  run_cases({
      {"rw,*,f", false, SECTION_0, 1, exclusive},
      {"vr,*,f", false, SECTION_0, 1, exclusive},
      {"w,*", false, SECTION_0, 1, no_name},
      {"rv,*", false, SECTION_0, 1, no_name},
      {"r2,*,f", false, SECTION_0, 1, "[read 2]\nError: requested section (2) does not exist on the target\n"},
      {"r,*x", false, SECTION_0, 1, "Error: junk at the end of the fuse operations: 'x'\n"},
  });
}

}  // namespace

// ---- Permanent settings ----

namespace {

// A driver whose section 0 holds a protection byte (0xCC makes it permanent) and whose
// section 1 is judged whole: bytes 0 and 1 both zero is a chip closed for good.
bool closed_for_good(const uint8_t *data, int32_t size) { return size >= 2 && data[0] == 0 && data[1] == 0; }
bool bytes_2_and_3_zero(const uint8_t *data, int32_t size) { return size >= 4 && data[2] == 0 && data[3] == 0; }

const target_permanent_t PERMANENT[] = {
    {0, 7, 0, 0xCC, nullptr, "makes the read protection permanent (RDP: level 2)"},
    {1, 0, 0, 0, closed_for_good, "makes the chip erase impossible for ever (KEYS: both zero)"},
};

std::string judge(const std::string &cmd, const char *allow, int exit_code) {
  return child_transcript(
      [&] {
        if (allow)
          setenv("VORN_ALLOW_PERMANENT", allow, 1);
        else
          unsetenv("VORN_ALLOW_PERMANENT");
        target_check_permanent_fuses(cmd.c_str(), fake_fuse_read, PERMANENT, 2);
        fprintf(stderr, "[judged]\n");
      },
      exit_code);
}

}  // namespace

TEST(PermanentSettings, TheValueAWriteWouldStoreIsJudgedBeforeAnythingIsWritten) {
  const std::string refused_rdp =
      "Error: this write makes the read protection permanent (RDP: level 2); set VORN_ALLOW_PERMANENT=1 to write it\n";
  const std::string refused_keys =
      "Error: this write makes the chip erase impossible for ever (KEYS: both zero); set VORN_ALLOW_PERMANENT=1 to "
      "write it\n";
  std::string cc_file = write_temp_file("fuse_cc.bin", bytes_of({0xCC, 0x00, 0x00, 0x00}));
  std::string keys_file =
      write_temp_file("fuse_keys.bin", bytes_of({0, 0, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                                 0x1C, 0x1D, 0x1E, 0x1F}));
  struct judge_case {
    std::string cmd;
    const char *allow;
    std::vector<uint8_t> section_0;
    int exit_code;
    std::string transcript;
  };
  const std::vector<uint8_t> LEVEL_2 = {0xCC, 0xFF, 0x81, 0x3C};
  const judge_case cases[] = {
      {"w,7:0,0xCC", nullptr, SECTION_0, 1, "[read 0]\n" + refused_rdp},
      // The result of all the writes counts, in whatever form they come.
      {"w,3:0,0xC;r,1;w,7:4,0xC", nullptr, SECTION_0, 1, "[read 0]\n" + refused_rdp},
      {"w,*," + cc_file, nullptr, SECTION_0, 1, "[read 0]\n" + refused_rdp},
      {"w1,7:0,0;w1,15:8,0", nullptr, SECTION_0, 1, "[read 1]\n" + refused_keys},
      {"w1,*," + keys_file, nullptr, SECTION_0, 1, "[read 1]\n" + refused_keys},
      // Only exactly "1" allows it; then the run is told and goes on.
      {"w,7:0,0xCC", "yes", SECTION_0, 1, "[read 0]\n" + refused_rdp},
      {"w,7:0,0xCC", "", SECTION_0, 1, "[read 0]\n" + refused_rdp},
      {"w,7:0,0xCC", "1", SECTION_0, 0,
       "[read 0]\nWarning: this write makes the read protection permanent (RDP: level 2) (allowed by "
       "VORN_ALLOW_PERMANENT=1)\n[judged]\n"},
      // A write that leaves the setting as the chip already holds it, one that undoes it on the
      // way, reads and sections no row names pass without a read.
      {"w,0,0", nullptr, LEVEL_2, 0, "[read 0]\n[judged]\n"},
      {"w,7:0,0xCC;w,7:0,0xAA", nullptr, SECTION_0, 1, "[read 0]\n" + refused_rdp},
      {"w,7:0,0xAA", nullptr, SECTION_0, 0, "[read 0]\n[judged]\n"},
      {"r,:;v,7:0,0xCC;w2,1,1", nullptr, SECTION_0, 0, "[judged]\n"},
  };
  for (const judge_case &c : cases) {
    SCOPED_TRACE(c.cmd + (c.allow ? std::string(" with ") + c.allow : ""));
    reset_sections(c.section_0);
    EXPECT_EQ(judge(c.cmd, c.allow, c.exit_code), c.transcript);
  }
  std::remove(cc_file.c_str());
  std::remove(keys_file.c_str());
}

// Two sections that are one storage seen two ways: their writes are judged together.
TEST(PermanentSettings, SectionsOfOneStorageAreJudgedOnOneCopy) {
  static const target_permanent_t aliased[] = {
      {.section = 0, .high = 0, .low = 0, .value = 0, .judge = bytes_2_and_3_zero, .what = "closes it", .storage = 5},
      {.section = 1, .high = 0, .low = 0, .value = 0, .judge = bytes_2_and_3_zero, .what = "closes it", .storage = 5},
  };
  reset_sections();
  std::string out = child_transcript(
      [] {
        unsetenv("VORN_ALLOW_PERMANENT");
        target_check_permanent_fuses("w1,23:16,0;w0,31:24,0", fake_fuse_read, aliased, 2);
      },
      1);
  EXPECT_EQ(out, "[read 1]\nError: this write closes it; set VORN_ALLOW_PERMANENT=1 to write it\n");
}
