// The registry functions over tables of drivers that exist only here, and the offset/size checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "run_program.h"
#include "target.h"
#include "target_registry.h"
#include "temp_file.h"

namespace {

// The name table is a template argument, so each table yields a plain function that fits the
// enumerate pointer, which has no room for context. N must not exceed the table's length. An index
// out of range, negative ones included, returns null, which marks the end of the list.
template <size_t N, const char *const (&names)[N]>
const char *enumerate_names(int i) {
  return i >= 0 && static_cast<size_t>(i) < N ? names[i] : nullptr;
}

// The entries are positional: enumerate is the eleventh of twelve. All others are null, so listing
// and lookup must get by with enumerate alone; a call through any other entry would crash the
// test.
constexpr target_ops_t driver_with(const char *(*enumerate)(int)) {
  return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, enumerate, nullptr};
}

// Device tables repeat family names, once per device row.
constexpr const char *family_a_names[] = {"a1", "a2", "a1", "a3", "a2"};
constexpr const char *family_b_names[] = {"b1"};
// A family whose device name is another family's legacy name.
constexpr const char *family_c_names[] = {"fam_a"};
// An array cannot be empty, so a null first name stands for a family that yields none.
constexpr const char *family_d_names[] = {nullptr};

constexpr target_ops_t driver_a = driver_with(enumerate_names<5, family_a_names>);
constexpr target_ops_t driver_b = driver_with(enumerate_names<1, family_b_names>);
constexpr target_ops_t driver_c = driver_with(enumerate_names<1, family_c_names>);
constexpr target_ops_t driver_d = driver_with(enumerate_names<1, family_d_names>);

// Each row holds the legacy name, the title for the listing and the driver. Two legacy names are
// null, which the lookup has to step over without comparing. Row order fixes the order of the
// listing.
constexpr target_entry_t test_targets[] = {
    {"fam_a", "Family A", &driver_a},
    {nullptr, "Family B", &driver_b},
    {"fam_c", "Family C", &driver_c},
    {nullptr, "Family D", &driver_d},
};

TEST(TargetList, PrintsEachFamilyNameOnceInTableOrder) {
  testing::internal::CaptureStdout();
  // Family A yields a1 a2 a1 a3 a2 and is printed as a1 a2 a3: a repeat is dropped and the first
  // occurrence keeps its place. Family D still gets its title and an indented line with no names.
  target_list_table(test_targets);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Supported device families:\n"
            "  Family A:\n    a1 a2 a3 \n\n"
            "  Family B:\n    b1 \n\n"
            "  Family C:\n    fam_a \n\n"
            "  Family D:\n    \n\n");
}

// A family yielding `many_total` names cycling through `many_distinct` different ones.
std::array<std::string, 100> many_names = [] {
  std::array<std::string, 100> names;
  // Appended to, not "n" + std::string: g++ 12 -O3 takes that for an overlapping copy (-Wrestrict).
  for (size_t i = 0; i < names.size(); i++) names[i] = std::string("n").append(std::to_string(i));
  return names;
}();
int many_distinct = 0;
int many_total = 0;

const char *enumerate_many(int i) {
  // The names repeat with period many_distinct: with 99, index 99 gives n0 again. many_distinct
  // may be at most 100, the size of many_names, and must not be 0 once many_total is above 0. The
  // returned pointers stay valid because many_names lives as long as the program.
  return i < many_total ? many_names[static_cast<size_t>(i % many_distinct)].c_str() : nullptr;
}

constexpr target_ops_t driver_many = driver_with(enumerate_many);
constexpr target_entry_t many_targets[] = {{nullptr, "Many", &driver_many}};

TEST(TargetList, HoldsAtMost99DistinctNames) {
  many_distinct = 99;
  // 250 names are two full rounds of 99 and 52 more, so a limit that counted repeats would be
  // exceeded.
  many_total = 250;  // repeats do not count
  testing::internal::CaptureStdout();
  target_list_table(many_targets);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("    n0 n1 n2 "), std::string::npos);
  EXPECT_NE(out.find(" n97 n98 \n\n"), std::string::npos);
  EXPECT_EQ(out.find("n99"), std::string::npos);

  many_distinct = 100;
  many_total = 100;
  // The hundredth distinct name ends the process with status 1, so the call runs in a child. The
  // title is already printed by then but none of the names, which shows that they are gathered
  // first and printed together.
  EXPECT_EQ(child_transcript([] { target_list_table(many_targets); }, 1),
            "Supported device families:\n  Many:\nError: internal: too many families in enumeration\n");
}

TEST(TargetGetOps, FindsFamilyNamesFirstThenLegacyNames) {
  struct lookup_case {
    const char *name;
    const target_ops_t *ops;
    // The exact text expected on stderr; an empty string means that the lookup must stay silent.
    const char *warning;
  };
  const lookup_case cases[] = {
      {"a3", &driver_a, ""},
      {"b1", &driver_b, ""},
      // A family name wins over an earlier row's legacy name.
      {"fam_a", &driver_c, ""},
      {"fam_c", &driver_c,
       "Warning: specifying 'fam_c' as a target name is deprecated; see '-t list' for a list of supported targets\n"},
  };
  for (const lookup_case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(target_get_ops_table(test_targets, c.name), c.ops);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
}

TEST(TargetGetOps, RefusesNamesNoFamilyYields) {
  // Near misses: another case, a mere prefix, a trailing space and a legacy name in capitals.
  // Matching has to be exact over the whole name.
  for (const char *name : {"A1", "a", "a1 ", "FAM_C", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(child_transcript([name] { target_get_ops_table(test_targets, name); }, 1),
              std::string("Error: unknown target type '") + name +
                  "'; see '-t list' for a list of supported targets\n");
  }
  // The registry itself: names are case-sensitive.
  EXPECT_EQ(child_transcript([] { target_get_ops("SAMD21"); }, 1),
            "Error: unknown target type 'SAMD21'; see '-t list' for a list of supported targets\n");
}

// The registry itself, through the family that heads it.
TEST(TargetRegistry, ServesTheSamFamilyByNameAndByLegacyName) {
  testing::internal::CaptureStdout();
  target_list();
  std::string out = testing::internal::GetCapturedStdout();
  // Cuts the output after the first blank line, so only the leading family is compared and later
  // additions to the registry do not disturb the test.
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
            "Supported device families:\n"
            "  Atmel SAM C/D/L/R, PIC32CM MC:\n"
            "    samd09 samd10 samd11 samd20 samd21 samda1 samc20 samc21 saml21 saml22 samr21 samr30 samr34 "
            "samr35 pic32cm_mc pic32cm_jh \n\n");

  // One capture spans both lookups. The single warning expected belongs to the legacy name, so the
  // lookup by family name must add nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(target_get_ops("samd21"), &target_atmel_cm0p_ops);
  EXPECT_EQ(target_get_ops("atmel_cm0p"), &target_atmel_cm0p_ops);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: specifying 'atmel_cm0p' as a target name is deprecated; see '-t list' for a list of "
            "supported targets\n");
}

// ---- target_check_options on a chip of 256 KB with 256-byte pages ----

constexpr int32_t FLASH_SIZE = 0x40000;
constexpr int32_t PAGE = 256;

// Multiplying by 7 makes all 256 bytes of a page differ (3, 10, 17 and so on), so data shifted
// within a page is noticed.
uint8_t image_byte(int32_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// The length is part of the file name, so images of different sizes do not overwrite one another.
std::string image_file(int32_t bytes) {
  std::string data;
  for (int32_t i = 0; i < bytes; i++) data.push_back(static_cast<char>(image_byte(i)));
  return write_temp_file("image_" + std::to_string(bytes) + ".bin", data);
}

enum action_t { ACTION_NONE, ACTION_PROGRAM, ACTION_VERIFY, ACTION_READ };

// Rows that expect an error leave out the last three fields; they become 0 and are not looked at.
struct check_case {
  const char *label;
  uint32_t offset;  // as -o stores it; 0xFFFFFFFF: not given
  uint32_t size;    // as -z stores it; 0xFFFFFFFF: not given
  action_t action;
  int32_t file_bytes;  // length of the image file; -1: no file name
  const char *error;   // the run ends with this message, or null
  int32_t want_offset = 0;
  int32_t want_size = 0;
  int32_t want_file_size = 0;
};

// Becomes -1 when cast to int32_t, the value that means "not given".
constexpr uint32_t NONE = 0xFFFFFFFF;

const check_case check_cases[] = {
    {"defaults", NONE, NONE, ACTION_NONE, -1, nullptr, 0, FLASH_SIZE, 0},
    {"offset alone", 0x1000, NONE, ACTION_NONE, -1, nullptr, 0x1000, 0x3F000, 0},
    {"size alone", NONE, 0x100, ACTION_NONE, -1, nullptr, 0, 0x100, 0},
    {"last page", 0x3FF00, NONE, ACTION_NONE, -1, nullptr, 0x3FF00, 0x100, 0},
    {"offset and size each in range", 0x3FF00, 0x200, ACTION_NONE, -1, nullptr, 0x3FF00, 0x200, 0},
    {"unaligned offset", 0x80, NONE, ACTION_NONE, -1, "offset must be a multiple of 256 for the selected target"},
    {"unaligned offset before unaligned size", 0x80, 0x180, ACTION_NONE, -1,
     "offset must be a multiple of 256 for the selected target"},
    {"unaligned size", NONE, 0x180, ACTION_NONE, -1, "size must be a multiple of 256 for the selected target"},
    {"offset at the end", 0x40000, NONE, ACTION_NONE, -1, "offset is too big for the selected target"},
    {"offset past the end with size", 0x40000, 0x100, ACTION_NONE, -1, "offset is too big for the selected target"},
    {"size past the flash", NONE, 0x40100, ACTION_NONE, -1, "size is too big for the selected target"},
    {"size checked before offset", 0x40000, 0x40100, ACTION_NONE, -1, "size is too big for the selected target"},
    // Values from 0x80000000 up read as negative numbers.
    {"offset 0xFFFFF000 with size", 0xFFFFF000, 0x1000, ACTION_NONE, -1, "offset is too big for the selected target"},
    {"offset 0x80000000 with size", 0x80000000, 0x100, ACTION_NONE, -1, "offset is too big for the selected target"},
    {"offset 0xFFFFF000 alone", 0xFFFFF000, NONE, ACTION_NONE, -1, "size is too big for the selected target"},
    {"offset 0x80000000 alone", 0x80000000, NONE, ACTION_NONE, -1, "size is too big for the selected target"},
    {"size 0xFFFFFF00", NONE, 0xFFFFFF00, ACTION_NONE, -1, "size is too big for the selected target"},
    {"size 0x80000000", 0x1000, 0x80000000, ACTION_NONE, -1, "size is too big for the selected target"},
    {"size 0xFFFFFFF0 unaligned", NONE, 0xFFFFFFF0, ACTION_NONE, -1,
     "size must be a multiple of 256 for the selected target"},

    {"program a short file", NONE, NONE, ACTION_PROGRAM, 300, nullptr, 0, FLASH_SIZE, 300},
    // An image that does not fit is refused, unless -z asked for that much of it.
    {"program a file larger than the flash", NONE, NONE, ACTION_PROGRAM, FLASH_SIZE + 0x100,
     "file is too big for the selected target"},
    {"program a file longer than the size from an offset", 0x3FF00, NONE, ACTION_PROGRAM, 0x200,
     "file is too big for the selected target"},
    {"program a file cut to -z", NONE, 0x1000, ACTION_PROGRAM, 0x1100, nullptr, 0, 0x1000, 0x1000},
    {"program past the end", 0x3FF00, 0x200, ACTION_PROGRAM, 512, "file is too big for the selected target"},
    {"program the last page", 0x3FF00, 0x200, ACTION_PROGRAM, 256, nullptr, 0x3FF00, 0x200, 256},
    {"verify cuts the file to the size", 0x1000, 0x100, ACTION_VERIFY, 300, nullptr, 0x1000, 0x100, 0x100},
    {"verify an empty file", NONE, 0x100, ACTION_VERIFY, 0, nullptr, 0, 0x100, 0},
    {"verify without a file name", NONE, NONE, ACTION_VERIFY, -1, "input file name is not specified"},

    {"read all", NONE, NONE, ACTION_READ, -1, nullptr, 0, FLASH_SIZE, FLASH_SIZE},
    {"read the last page", 0x3FF00, 0x100, ACTION_READ, -1, nullptr, 0x3FF00, 0x100, 0x100},
    {"read from an offset to the end", 0x3FF00, NONE, ACTION_READ, -1, nullptr, 0x3FF00, 0x100, 0x100},
    {"read past the end", 0x3FF00, 0x200, ACTION_READ, -1, "size is too big for the selected target"},
};

TEST(TargetCheckOptions, SettlesAndChecksOffsetSizeAndData) {
  for (const check_case &c : check_cases) {
    SCOPED_TRACE(c.label);
    // file must outlive the check, because options.file_name points into it. A length of 0 still
    // creates a file and passes its name; only -1 leaves the name null.
    std::string file = c.file_bytes >= 0 ? image_file(c.file_bytes) : std::string();

    target_options_t options{};
    options.offset = static_cast<int32_t>(c.offset);
    options.size = static_cast<int32_t>(c.size);
    options.program = c.action == ACTION_PROGRAM;
    options.verify = c.action == ACTION_VERIFY;
    options.read = c.action == ACTION_READ;
    options.file_name = c.file_bytes >= 0 ? file.c_str() : nullptr;
    // Left over from somewhere else: the checks start afresh.
    options.file_size = 12345;

    if (c.error) {
      // A refused option ends the process, so the check runs in a child, whose exit status and
      // output are compared.
      EXPECT_EQ(child_transcript([&] { target_check_options(&options, FLASH_SIZE, PAGE); }, 1),
                std::string("Error: ") + c.error + "\n");
      continue;
    }

    target_check_options(&options, FLASH_SIZE, PAGE);
    // The check writes the settled values back into the record, replacing the -1 of options that
    // were not given.
    EXPECT_EQ(options.offset, c.want_offset);
    EXPECT_EQ(options.size, c.want_size);
    EXPECT_EQ(options.file_size, c.want_file_size);
    if (c.action == ACTION_NONE) {
      EXPECT_EQ(options.file_data, nullptr);
    } else {
      // Must be an assertion that stops the test, since the loop below reads through this pointer.
      // Reading also gets a buffer, although no file is loaded into it.
      ASSERT_NE(options.file_data, nullptr);
    }
    if (c.action == ACTION_PROGRAM || c.action == ACTION_VERIFY) {
      // The image, then 0xFF up to the size.
      int32_t wrong = -1;
      // Runs to size, not file_size, because the buffer covers the whole range: for the 300-byte
      // image, bytes 300 to 0x3FFFF must be 0xFF. It stops at the first mismatch and leaves one
      // check to report it, instead of one for each of 262144 bytes.
      for (int32_t i = 0; i < options.size && wrong < 0; i++) {
        uint8_t want = i < options.file_size ? image_byte(i) : 0xFF;
        if (options.file_data[i] != want) wrong = i;
      }
      EXPECT_EQ(wrong, -1) << "first wrong byte of the buffer";
    }
    target_free_options(&options);
    // Freeing also nulls the pointer, so the record keeps no stale address.
    EXPECT_EQ(options.file_data, nullptr);
  }
}

TEST(TargetFreeOptions, AcceptsARecordWithoutData) {
  target_options_t options{};
  // A run without an action never gets a buffer, so freeing has to accept the null pointer that
  // the cleared record holds.
  target_free_options(&options);
  EXPECT_EQ(options.file_data, nullptr);
}

}  // namespace
