// Images as toolchains write them: ELF files and Intel HEX files, told apart from raw binaries
// by their content (never by the file's name). Each reader turns a file into the bytes it puts
// at flash addresses: segments sorted by address, none overlapping, adjacent ones joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum image_format_t { IMAGE_RAW, IMAGE_ELF, IMAGE_HEX };

struct image_segment_t {
  uint32_t address;
  std::vector<uint8_t> data;
};

struct image_t {
  image_format_t format = IMAGE_RAW;
  std::vector<image_segment_t> segments;  // ELF and HEX only
  int32_t file_segments = 0;  // as the file counts them: ELF segments or HEX data runs
};

// Which format a file of these bytes is: ELF from its magic (0x7F 'E' 'L' 'F'), Intel HEX when
// its first line is ':' followed by hexadecimal digits, anything else raw.
image_format_t image_detect(const uint8_t *data, size_t size);

// The readers end the run with an error naming what is wrong (for HEX, the line); they never
// read past size.
//
// ELF: only 32-bit little-endian files; the PT_LOAD segments with a file size above 0, each at
// its physical (load) address.
void image_read_elf(const uint8_t *data, size_t size, image_t &image);
// Intel HEX: data records, extended segment and extended linear addresses (02, 04) and the
// end-of-file record; the start address records (03, 05) are accepted and ignored.
void image_read_hex(const uint8_t *data, size_t size, image_t &image);

// Sorts the segments, joins adjacent ones and ends the run where two overlap (what names the
// format's pieces in the message: "ELF segments", "Intel HEX records").
void image_settle(image_t &image, const char *what);

// The name of the format, as the verbose line prints it ("ELF", "Intel HEX").
const char *image_format_name(image_format_t format);
