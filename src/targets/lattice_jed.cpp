// JED files as the FPGA design tools write them: a header naming the device, the fuse list
// opened by "L000000" and ended by '*', and a note field with the Feature Row (64 bits) followed
// by the FEABITS (16 bits). Inside a field only '0', '1' and '*' carry meaning.
#include "lattice_jed.h"

#include <cstring>
#include <string_view>

#include "console.h"

namespace {

// The device signature must appear within the file's header, its first 1024 bytes; shorter
// files are refused outright.
constexpr int32_t JED_HEADER_SIZE = 1024;

// The Feature Row field: 64 Feature Row bits, then 16 FEABITS.
constexpr int FEATURE_ROW_BITS = 64;
constexpr int FEATURE_FIELD_BITS = 80;

// Configuration data comes in rows of 128 bits.
constexpr int32_t ROW_BITS = 128;

constexpr std::string_view FUSE_LIST_START = "L000000";
constexpr std::string_view FEATURE_ROW_NOTE = "NOTE FEATURE_ROW*";

// Position just past the first occurrence of pattern in the file, or -1 when it is absent.
int32_t find_after(const uint8_t *file, int32_t size, std::string_view pattern) {
  const uint8_t *at = mem_find(file, size, reinterpret_cast<const uint8_t *>(pattern.data()),
                               static_cast<int32_t>(pattern.size()));
  if (!at) return -1;
  return static_cast<int32_t>(at - file) + static_cast<int32_t>(pattern.size());
}

}  // namespace

void parse_jed_file(jed_data_t *jed, const uint8_t *file, int32_t size, const char *signature) {
  int32_t signature_len = static_cast<int32_t>(strlen(signature));  // the driver's own constant
  if (size < JED_HEADER_SIZE ||
      !mem_find(file, JED_HEADER_SIZE, reinterpret_cast<const uint8_t *>(signature), signature_len))
    error_exit("malformed JED file: device signature not found");

  int32_t pos = find_after(file, size, FUSE_LIST_START);
  if (pos < 0) error_exit("malformed JED file: no 'L000000' found");

  const int32_t capacity = jed->len;
  memset(jed->data, 0, static_cast<size_t>(capacity));
  const int64_t capacity_bits = static_cast<int64_t>(capacity) * 8;
  int64_t n = 0;
  for (;; pos++) {
    if (pos >= size) error_exit("malformed JED file: no field terminator found");
    uint8_t c = file[pos];
    if (c == '*') break;
    if (c != '0' && c != '1') continue;
    if (c == '1') jed->data[n / 8] = static_cast<uint8_t>(jed->data[n / 8] | (1u << (n % 8)));
    n++;
    check(n < capacity_bits, "malformed JED file: configuration data is too big");
  }
  if (n % ROW_BITS != 0) error_exit("malformed JED file: size of the configuration data must be a multiple of 128");

  pos = find_after(file, size, FEATURE_ROW_NOTE);
  if (pos < 0) error_exit("malformed JED file: no feature row found");

  jed->feature_row = 0;
  jed->feabits = 0;
  int m = 0;
  for (;; pos++) {
    if (pos >= size) error_exit("malformed JED file: no field terminator found");
    uint8_t c = file[pos];
    if (c == '*') break;
    if (c != '0' && c != '1') continue;
    check(m < FEATURE_FIELD_BITS, "malformed JED file: feature row data is too big");
    if (c == '1') {
      if (m < FEATURE_ROW_BITS)
        jed->feature_row |= uint64_t{1} << m;
      else
        jed->feabits = static_cast<uint16_t>(jed->feabits | (1u << (m - FEATURE_ROW_BITS)));
    }
    m++;
  }
  if (m != FEATURE_FIELD_BITS) error_exit("malformed JED file: invalid feature row size");

  jed->len = static_cast<int32_t>(n);
}
