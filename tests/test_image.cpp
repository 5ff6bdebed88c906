// The image readers: ELF and Intel HEX files told from raw binaries by their content, their
// bytes placed at their addresses, and every fault of a file that is taken for one of them
// ending the run with the fault named.
#include <gtest/gtest.h>

#include <string>

#include "image.h"
#include "image_fixture.h"

namespace {

using image_fixture::elf;
using image_fixture::elf_segment;
using image_fixture::hex_file;
using image_fixture::hex_record;
using image_fixture::pattern;

// The pointer aims into the string's own storage, so the string must outlive its use. The length
// travels separately as size(), which lets the content hold zero bytes.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Takes a file down the same path in each test: detection first, then the reader for that format.
// A raw file reaches neither reader and comes back as an image nothing was read into. A fault ends
// the process inside the reader, so the fault tests also depend on detection: a broken file taken
// for raw would return normally and fail them.
image_t read(const std::string &file) {
  image_t image;
  image_format_t format = image_detect(bytes(file), file.size());
  if (format == IMAGE_ELF) image_read_elf(bytes(file), file.size(), image);
  if (format == IMAGE_HEX) image_read_hex(bytes(file), file.size(), image);
  return image;
}

TEST(Image, TheFormatComesFromTheContent) {
  struct detect_case {
    std::string content;
    image_format_t format;
  };
  // "\x7F" stands apart from "ELF" because E is a hexadecimal digit and would be drawn into the
  // escape. The stack pointer case passes its length of 8, since its first byte is zero and would
  // otherwise end the string at once. The four magic bytes alone count as ELF, so a file cut short
  // is reported as a broken ELF instead of passing for raw data.
  const detect_case cases[] = {
      {elf({}), IMAGE_ELF},
      {"\x7F" "ELF", IMAGE_ELF},
      {":020000040800F2\n:00000001FF\n", IMAGE_HEX},
      {":00000001FF", IMAGE_HEX},
      {":00000001FF\r\n", IMAGE_HEX},
      // A raw image whose first word is a stack pointer, and text that only starts like HEX.
      {std::string("\x00\x80\x00\x20\xC1\x00\x00\x08", 8), IMAGE_RAW},
      {":hello\n", IMAGE_RAW},
      {":0200 00\n", IMAGE_RAW},
      {":", IMAGE_RAW},
      {"\x7F" "EL", IMAGE_RAW},
      {"", IMAGE_RAW},
  };
  for (const detect_case &c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(image_detect(bytes(c.content), c.content.size()), c.format);
  }
}

TEST(Image, ElfLoadSegmentsGoToTheirLoadAddresses) {
  // The sizes make the first two segments touch: 0x08000000 + 0x3000 = 0x08003000, the load
  // address of data.
  std::vector<uint8_t> text = pattern(0x3000, 1), data = pattern(0x48, 2), far = pattern(0x100, 3);
  std::string file = elf({
      {1, 0x08000000, 0x08000000, text},
      // .data runs in RAM and is loaded right after .text: its load address counts.
      {1, 0x20000000, 0x08003000, data, 0x200},
      // Not loaded: a note, and a segment with nothing in the file (.bss).
      {4, 0, 0, pattern(16, 9)},
      {1, 0x20000100, 0x20000100, {}, 0x400},
      {1, 0x08010000, 0x08010000, far},
  });
  image_t image = read(file);
  EXPECT_EQ(image.format, IMAGE_ELF);
  // Counts the segments taken from the file before neighbours are joined: text, data and far. The
  // next check sees two, as text and data have become one.
  EXPECT_EQ(image.file_segments, 3);
  ASSERT_EQ(image.segments.size(), 2u);
  EXPECT_EQ(image.segments[0].address, 0x08000000u);
  // The joined segment is 0x3000 + 0x48 bytes long: only bytes present in the file count, not the
  // 0x200 that data takes up in memory.
  std::vector<uint8_t> joined = text;
  joined.insert(joined.end(), data.begin(), data.end());
  EXPECT_EQ(image.segments[0].data, joined);
  EXPECT_EQ(image.segments[1].address, 0x08010000u);
  EXPECT_EQ(image.segments[1].data, far);
}

TEST(Image, ElfFilesThatCannotBeProgrammedEndTheRun) {
  struct fault_case {
    const char *name;
    std::string file;
    const char *message;
  };
  std::string truncated_segment = elf({{1, 0, 0, pattern(64, 1)}});
  // One missing byte is the smallest cut that must be noticed.
  truncated_segment.resize(truncated_segment.size() - 1);
  std::string truncated_headers = elf({{1, 0, 0, pattern(8, 1)}, {1, 0x100, 0x100, pattern(8, 2)}});
  // The ELF header takes 52 bytes (0x34) and each program header 32, so two of them end at 116.
  // Cutting at 80 keeps the header whole and ends inside the first program header.
  truncated_headers.resize(80);
  // The messages are regular expressions, hence the escaped parentheses. In the last case
  // 0xFFFFFFF0 + 32 is 0x100000010, which would wrap to 0x10 in 32 bits and look like a small,
  // valid end.
  const fault_case cases[] = {
      {"64-bit", elf({{1, 0, 0, pattern(8, 1)}}, 2, 1),
       "ELF file is not 32-bit little-endian \\(class 2, data encoding 1\\); only such files can be programmed"},
      {"big-endian", elf({{1, 0, 0, pattern(8, 1)}}, 1, 2),
       "ELF file is not 32-bit little-endian \\(class 1, data encoding 2\\)"},
      {"header cut short", std::string("\x7F" "ELF\x01\x01\x01", 7), "ELF file is truncated \\(7 bytes\\)"},
      {"program headers cut short", truncated_headers, "ELF program headers \\(2 at offset 0x34\\) lie beyond"},
      {"segment cut short", truncated_segment, "ELF segment at 0x00000000 \\(64 bytes\\) lies beyond the end of the file"},
      {"no loadable data", elf({{1, 0x20000000, 0x20000000, {}, 64}}), "ELF file has no loadable segment with data"},
      {"overlapping segments", elf({{1, 0, 0, pattern(64, 1)}, {1, 0x20, 0x20, pattern(64, 2)}}),
       "ELF segments at 0x00000000 and 0x00000020 overlap"},
      {"past 4 GB", elf({{1, 0xFFFFFFF0, 0xFFFFFFF0, pattern(32, 1)}}),
       "ELF segment at 0xfffffff0 \\(32 bytes\\) runs past the end of the address space"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The reader exits the process, so the call runs in a child process whose exit code and stderr
    // are checked. The ^ demands that nothing is printed ahead of the error.
    EXPECT_EXIT(read(c.file), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message);
  }
}

TEST(Image, HexRecordsGoToTheirAddresses) {
  // Across a 64 KB boundary with extended linear addresses, as objcopy writes it.
  std::vector<uint8_t> data = pattern(0x150, 7);
  // 0xFF40 + 0x150 = 0x10090, so 0xC0 bytes lie below the boundary and 0x90 above it. They must
  // still come out as one segment.
  image_t image = read(hex_file(0x0800FF40, data));
  EXPECT_EQ(image.format, IMAGE_HEX);
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].address, 0x0800FF40u);
  EXPECT_EQ(image.segments[0].data, data);

  // Segment addresses, records out of order, lower-case digits, CRLF, start addresses ignored.
  std::string file = hex_record(2, 0, {0x10, 0x00}) +  // base 0x10000
                     hex_record(0, 0x0010, {1, 2, 3, 4}) + hex_record(0, 0x0000, {9, 8}) +
                     hex_record(3, 0, {0, 0, 0, 0}) + hex_record(4, 0, {0x00, 0x02}) +
                     hex_record(0, 0x0002, {0xAA}) + hex_record(5, 0, {0x08, 0, 0, 0xC1}) + hex_record(1, 0, {});
  // Lowering the case leaves the digit values, and so the checksums, unchanged.
  for (char &ch : file) ch = static_cast<char>(tolower(ch));
  std::string crlf;
  for (char ch : file) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  image = read(crlf);
  EXPECT_EQ(image.file_segments, 3);
  // The segments come out sorted by address, though the record at 0x10010 precedes the one at
  // 0x10000. The gap between 0x10002 and 0x10010 keeps those two apart.
  ASSERT_EQ(image.segments.size(), 3u);
  EXPECT_EQ(image.segments[0].address, 0x10000u);
  EXPECT_EQ(image.segments[0].data, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(image.segments[1].address, 0x10010u);
  // The type 4 record replaces the earlier base instead of adding to it: 0x0002 << 16, plus offset
  // 2.
  EXPECT_EQ(image.segments[2].address, 0x20002u);
}

TEST(Image, FaultsInAHexFileEndTheRunNamingTheLine) {
  const std::string ela = hex_record(4, 0, {0x08, 0x00});
  const std::string eof = hex_record(1, 0, {});
  std::string good = hex_record(0, 0, {1, 2, 3, 4});
  std::string bad_sum = hex_record(0, 0x10, {1, 2, 3, 4}, 0x55);
  // Drops the newline and the two checksum digits, then ends the line again: the record is one
  // byte shorter than its count calls for.
  std::string short_line = good.substr(0, good.size() - 3) + "\n";
  struct fault_case {
    const char *name;
    std::string file;
    const char *message;
  };
  // Each file should have just the fault it is named for. The record with the wrong count has a
  // correct checksum (its bytes add up to 0x0F, and 0xF1 completes 0x100), so only the length can
  // be refused. In the 64 KB case 0xFFFC + 8 = 0x10004, four bytes too far.
  const fault_case cases[] = {
      {"bad checksum", ela + good + bad_sum + eof, "Intel HEX line 3: bad checksum"},
      {"bad record length", ela + short_line + eof, "Intel HEX line 2: bad record length"},
      {"count disagrees", ela + ":0500000001020304F1\n" + eof, "Intel HEX line 2: bad record length \\(5 data bytes, 4 in"},
      {"unknown type", ela + hex_record(6, 0, {1}) + eof, "Intel HEX line 2: unknown record type 0x06"},
      {"data after the end", ela + good + eof + good, "Intel HEX line 4: data after the end-of-file record"},
      {"truncated", ela + good + good.substr(0, 7), "Intel HEX line 3: bad record length"},
      {"no end-of-file record", ela + good, "Intel HEX file ends without an end-of-file record \\(truncated after line 2\\)"},
      {"not a record", ela + "hello\n" + eof, "Intel HEX line 2: not a record"},
      {"not hexadecimal", ela + ":04000000010203G4F2\n" + eof, "Intel HEX line 2: not a hexadecimal digit"},
      {"overlap", ela + good + hex_record(0, 2, {5, 6}) + eof, "Intel HEX records at 0x08000000 and 0x08000002 overlap"},
      {"crossing 64 KB", ela + hex_record(0, 0xFFFC, pattern(8, 1)) + eof,
       "Intel HEX line 2: the record crosses the end of its 64 KB segment"},
      {"no data", ela + eof, "Intel HEX file holds no data"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(read(c.file), ::testing::ExitedWithCode(1), std::string("^Error: ") + c.message);
  }
}

}  // namespace
