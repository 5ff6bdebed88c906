// JED files as the FPGA design tools write them (JESD3): STX, the design specification, then
// fields that each begin with their identifier and end with '*', then ETX and the transmission
// checksum. The fields taken here: QF (the fuse count), F (the state of fuses no L field
// lists), L (a fuse list: its first fuse number in decimal, then the fuse states), C (the fuse
// checksum), G (security), U (the usercode, UH and hex digits), and the note "NOTE FEATURE_ROW"
// whose next field holds the Feature Row (64 bits) and the FEABITS (16 bits). Every other field,
// notes included, is skipped whole. Inside a fuse field only '0' and '1' carry meaning; every
// other character there (line ends, blanks, the E that opens the Feature Row field) is skipped.
//
// The fuse numbers map the device: the configuration rows from fuse 0, then the pages of the
// user flash (where the embedded block RAM initialisation, NOTE EBR_INIT DATA, and the user's
// data, NOTE TAG DATA, live), 128 fuses each.
#include "lattice_jed.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace {

// The device signature must appear within the file's header, its first 1024 bytes; shorter
// files are refused outright.
constexpr int32_t JED_HEADER_SIZE = 1024;

// The Feature Row field: 64 Feature Row bits, then 16 FEABITS.
constexpr int FEATURE_ROW_BITS = 64;
constexpr int FEATURE_FIELD_BITS = 80;

// Configuration rows and UFM pages are 128 fuses each.
constexpr int64_t ROW_BITS = 128;

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr char TERMINATOR = '*';

constexpr std::string_view FEATURE_ROW_NOTE = "NOTE FEATURE_ROW";

// A fuse number or count larger than any device has; digits past it are not accumulated.
constexpr int64_t NUMBER_LIMIT = int64_t{1} << 40;

constexpr uint32_t G_KNOWN = JED_G_SECURITY | JED_G_OTP_CFG | JED_G_OTP_UFM;

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number that text holds (blanks around it allowed) in the base (10 or 16); false when it
// holds anything else, or fewer than min_digits or more than max_digits digits (0: no limit).
bool parse_number(std::string_view text, int base, int min_digits, int max_digits, int64_t *value) {
  size_t i = 0;
  while (i < text.size() && is_blank(static_cast<uint8_t>(text[i]))) i++;
  int64_t v = 0;
  int digits = 0;
  for (; i < text.size(); i++) {
    int d = hex_digit(static_cast<uint8_t>(text[i]));
    if (d < 0 || d >= base) break;
    if (v < NUMBER_LIMIT) v = v * base + d;
    digits++;
  }
  while (i < text.size() && is_blank(static_cast<uint8_t>(text[i]))) i++;
  if (i != text.size() || digits < min_digits || (max_digits && digits > max_digits)) return false;
  *value = v;
  return true;
}

bool bit_of(const uint8_t *bits, int64_t n) { return (bits[n / 8] >> (n % 8)) & 1u; }

void set_bit(uint8_t *bits, int64_t n, bool value) {
  if (value)
    bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1u << (n % 8)));
  else
    bits[n / 8] = static_cast<uint8_t>(bits[n / 8] & ~(1u << (n % 8)));
}

class reader {
 public:
  reader(jed_data_t *jed, const uint8_t *file, int32_t size, const jed_device_t &device)
      : jed_(jed), file_(file), size_(size), device_(device), capacity_bits_(int64_t{jed->len} * 8),
        cfg_bits_(device.cfg_rows * ROW_BITS), device_bits_(cfg_bits_ + device.ufm_pages * ROW_BITS),
        listed_(static_cast<size_t>(jed->len), 0) {}

  void run() {
    check_signature();
    memset(jed_->data, 0, static_cast<size_t>(jed_->len));
    read_fields();
    if (!l_fields_) error_exit("malformed JED file: no 'L000000' found");
    if (feature_end_ < 0) error_exit("malformed JED file: no feature row found");
    read_feature_row();
    check_fuse_count();
    fill_defaults();
    check_checksum();
    jed_->len = static_cast<int32_t>(cfg_bits_);
  }

 private:
  void check_signature() const {
    const char *signature = device_.signature;  // the driver's own constant
    if (size_ < JED_HEADER_SIZE || !mem_find(file_, JED_HEADER_SIZE, reinterpret_cast<const uint8_t *>(signature),
                                             static_cast<int32_t>(strlen(signature))))
      error_exit("malformed JED file: device signature not found");
  }

  // The position of the '*' that ends the field starting at pos; a field that runs into the
  // file's end or its ETX has no terminator.
  int32_t field_end(int32_t pos) const {
    for (; pos < size_ && file_[pos] != ETX; pos++)
      if (file_[pos] == TERMINATOR) return pos;
    error_exit("malformed JED file: no field terminator found");
  }

  void read_fields() {
    const uint8_t *stx = mem_find(file_, size_, &STX, 1);
    int32_t pos = 0;
    if (stx) pos = field_end(static_cast<int32_t>(stx - file_) + 1) + 1;  // past the design specification
    bool feature_next = false;
    for (;;) {
      while (pos < size_ && is_blank(file_[pos])) pos++;
      if (pos >= size_ || file_[pos] == ETX) break;
      int32_t end = field_end(pos);
      std::string_view body(reinterpret_cast<const char *>(file_) + pos, static_cast<size_t>(end - pos));
      if (feature_next) {
        feature_begin_ = pos;
        feature_end_ = end;
        feature_next = false;
      } else {
        read_field(body, pos, end, &feature_next);
      }
      pos = end + 1;
    }
  }

  void read_field(std::string_view body, int32_t begin, int32_t end, bool *feature_next) {
    switch (body[0]) {
      case 'N':
        if (body == FEATURE_ROW_NOTE && feature_end_ < 0) *feature_next = true;
        break;
      case 'Q':
        if (body.size() >= 2 && body[1] == 'F') {
          if (!parse_number(body.substr(2), 10, 1, 0, &qf_))
            error_exit("malformed JED file: QF field must hold a decimal fuse count");
          has_qf_ = true;
        }
        break;
      case 'F': {
        int64_t v = 0;
        if (!parse_number(body.substr(1), 10, 1, 0, &v) || v > 1)
          error_exit("malformed JED file: F field must be F0 or F1");
        default_fuse_ = v != 0;
        break;
      }
      case 'C': {
        int64_t v = 0;
        if (!parse_number(body.substr(1), 16, 4, 4, &v)) error_exit("malformed JED file: C field must hold 4 hex digits");
        checksum_ = static_cast<uint16_t>(v);
        has_checksum_ = true;
        break;
      }
      case 'G': {
        int64_t v = 0;
        if (!parse_number(body.substr(1), 10, 1, 0, &v) || (v & ~int64_t{G_KNOWN}) != 0)
          error_exit("malformed JED file: G field must be a number of bits 0 to 2 (security, OTP of the "
                     "configuration and of the user flash)");
        jed_->g_fuses = static_cast<uint32_t>(v);
        break;
      }
      case 'U': {
        int64_t v = 0;
        if (body.size() < 2 || body[1] != 'H' || !parse_number(body.substr(2), 16, 1, 8, &v))
          error_exit("malformed JED file: U field must be UH and at most 8 hex digits");
        jed_->usercode = static_cast<uint32_t>(v);
        jed_->has_usercode = true;
        break;
      }
      case 'L':
        read_fuse_list(begin + 1, end);
        break;
      default:
        break;
    }
  }

  // An L field: the first fuse number up to the first character that is not a digit, then the
  // fuse states.
  void read_fuse_list(int32_t pos, int32_t end) {
    int32_t digits_begin = pos;
    int64_t first = 0;
    for (; pos < end && file_[pos] >= '0' && file_[pos] <= '9'; pos++)
      if (first < NUMBER_LIMIT) first = first * 10 + (file_[pos] - '0');
    if (pos == digits_begin) error_exit("malformed JED file: L field without its first fuse number");
    const std::string name(reinterpret_cast<const char *>(file_) + digits_begin - 1,
                           static_cast<size_t>(pos - digits_begin + 1));
    l_fields_++;

    int64_t n = first;
    for (; pos < end; pos++) {
      uint8_t c = file_[pos];
      if (c != '0' && c != '1') continue;
      check(n < capacity_bits_ - 1, "malformed JED file: configuration data is too big");
      set_bit(jed_->data, n, c == '1');
      set_bit(listed_.data(), n, true);
      n++;
    }
    const int64_t count = n - first;
    if (first == 0 && count % ROW_BITS != 0)
      error_exit("malformed JED file: size of the configuration data must be a multiple of 128");
    if (first % ROW_BITS != 0 || count % ROW_BITS != 0)
      error_exit("malformed JED file: field %s of %lld fuses is not whole 128-bit rows", name.c_str(),
                 static_cast<long long>(count));
    if (n > device_bits_)
      error_exit("malformed JED file: field %s runs past the end of %s (%d configuration rows and %d UFM pages)",
                 name.c_str(), device_.signature, device_.cfg_rows, device_.ufm_pages);
    if (n > listed_end_) {
      listed_end_ = n;
      listed_end_name_ = name;
    }
  }

  void read_feature_row() {
    jed_->feature_row = 0;
    jed_->feabits = 0;
    int m = 0;
    for (int32_t pos = feature_begin_; pos < feature_end_; pos++) {
      uint8_t c = file_[pos];
      if (c != '0' && c != '1') continue;
      check(m < FEATURE_FIELD_BITS, "malformed JED file: feature row data is too big");
      if (c == '1') {
        if (m < FEATURE_ROW_BITS)
          jed_->feature_row |= uint64_t{1} << m;
        else
          jed_->feabits = static_cast<uint16_t>(jed_->feabits | (1u << (m - FEATURE_ROW_BITS)));
      }
      m++;
    }
    if (m != FEATURE_FIELD_BITS) error_exit("malformed JED file: invalid feature row size");
  }

  // The QF count, where the file gives one, covers the device's configuration, does not pass
  // the device's fuses, and holds every fuse listed; and every configuration fuse is listed.
  void check_fuse_count() {
    if (has_qf_) {
      if (qf_ % ROW_BITS != 0)
        error_exit("malformed JED file: QF%lld is not a whole number of 128-bit rows", static_cast<long long>(qf_));
      if (qf_ < cfg_bits_)
        error_exit("malformed JED file: QF%lld holds fewer rows than the %d configuration rows of %s",
                   static_cast<long long>(qf_), device_.cfg_rows, device_.signature);
      if (qf_ > device_bits_)
        error_exit("malformed JED file: QF%lld holds more fuses than %s has (%d configuration rows and %d UFM pages)",
                   static_cast<long long>(qf_), device_.signature, device_.cfg_rows, device_.ufm_pages);
      if (listed_end_ > qf_)
        error_exit("malformed JED file: field %s runs past the QF%lld fuses", listed_end_name_.c_str(),
                   static_cast<long long>(qf_));
    }
    fuse_count_ = has_qf_ ? qf_ : device_bits_;
    if (fuse_count_ > capacity_bits_ - 1) error_exit("malformed JED file: configuration data is too big");
    int64_t listed_cfg = 0;
    for (int64_t n = 0; n < cfg_bits_; n++) listed_cfg += bit_of(listed_.data(), n);
    if (listed_cfg < cfg_bits_)
      error_exit("malformed JED file: the fuse list holds %lld of the %d configuration rows of %s",
                 static_cast<long long>(listed_cfg / ROW_BITS), device_.cfg_rows, device_.signature);
  }

  // Fuses no L field lists take the F field's state; a UFM page is held when any of its fuses
  // is listed.
  void fill_defaults() {
    for (int64_t n = 0; n < fuse_count_; n++)
      if (!bit_of(listed_.data(), n)) set_bit(jed_->data, n, default_fuse_);
    jed_->ufm_data = false;
    for (int32_t p = 0; p < JED_MAX_UFM_PAGES; p++) jed_->ufm_held[p] = false;
    for (int32_t p = 0; p < device_.ufm_pages && p < JED_MAX_UFM_PAGES; p++) {
      int64_t first = cfg_bits_ + p * ROW_BITS;
      for (int64_t n = first; n < first + ROW_BITS && n < fuse_count_; n++) {
        if (bit_of(listed_.data(), n)) {
          jed_->ufm_held[p] = true;
          jed_->ufm_data = true;
          break;
        }
      }
    }
  }

  // The fuse checksum: the 16-bit sum of the fuse array's bytes, fuse 0 in bit 0 of the first,
  // over all fuses of the count (unlisted ones at their default). The count is whole rows, so
  // the last byte needs no padding; the array holds no fuse past the count.
  void check_checksum() const {
    if (!has_checksum_) return;
    uint16_t sum = 0;
    for (int64_t i = 0; i < fuse_count_ / 8; i++) sum = static_cast<uint16_t>(sum + jed_->data[i]);
    if (sum != checksum_)
      error_exit("malformed JED file: C field 0x%04X does not match the fuse checksum 0x%04X", checksum_, sum);
  }

  jed_data_t *jed_;
  const uint8_t *file_;
  const int32_t size_;
  const jed_device_t &device_;
  const int64_t capacity_bits_;
  const int64_t cfg_bits_;
  const int64_t device_bits_;
  std::vector<uint8_t> listed_;  // bit n set: an L field lists fuse n

  int l_fields_ = 0;
  int64_t listed_end_ = 0;  // one past the highest fuse listed, and the field listing it
  std::string listed_end_name_;
  int32_t feature_begin_ = -1, feature_end_ = -1;
  bool has_qf_ = false;
  int64_t qf_ = 0;
  int64_t fuse_count_ = 0;
  bool default_fuse_ = false;
  bool has_checksum_ = false;
  uint16_t checksum_ = 0;
};

}  // namespace

void parse_jed_file(jed_data_t *jed, const uint8_t *file, int32_t size, const jed_device_t &device) {
  jed->has_usercode = false;
  jed->usercode = 0;
  jed->g_fuses = 0;
  reader(jed, file, size, device).run();
}
