// The fuse command language of -F: reading, writing and verifying bit fields of a driver's fuse
// sections, printing a whole section, and saving, loading or comparing a section as a file.
//
//   commands := command { ";" command }
//   command  := actions [section] "," ( "*" [ "," name ] | ":" [ "," value ] | field [ "," value ] )
//   actions  := one or more of 'r', 'w', 'v'
//   field    := high [ ":" [low] ]
//
// Bit i of a section is bit (i mod 8) of byte (i div 8).
//
// The whole text is read before any command runs: a list with a fault in its text (its syntax,
// a negative section, a field given backwards or wider than 32 bits, a value wider than its
// field, an action its mode cannot do) ends the run before the chip is touched. What needs the
// section itself (whether it exists, whether the field lies inside it) is checked as each
// command runs.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "console.h"
#include "number.h"
#include "target.h"

namespace {

enum fuse_mode_t { FUSE_MODE_FIELD, FUSE_MODE_SECTION, FUSE_MODE_FILE };

struct fuse_command_t {
  bool read;
  bool write;
  bool verify;
  int32_t section;
  fuse_mode_t mode;
  int32_t high;  // FUSE_MODE_FIELD: bits high ... low
  int32_t low;
  bool has_value;  // FUSE_MODE_FIELD and FUSE_MODE_SECTION
  uint32_t value;
  const char *name;  // FUSE_MODE_FILE: the name's text inside the command, or null
  int32_t name_length;
};

// The section as the driver reads it, and the content of a fuse file.
uint8_t section_data[TARGET_FUSE_SECTION_SIZE];
uint8_t file_data[TARGET_FUSE_SECTION_SIZE];

// Reads a number at p and moves p past it.
uint32_t number_at(const char *&p) {
  const char *end = nullptr;
  uint32_t value = parse_number(p, &end);
  p = end;
  return value;
}

// Parses one command starting at p; returns the position where its text ends.
const char *parse_fuse_command_text(const char *p, fuse_command_t &cmd) {
  cmd = {};

  for (;; p++) {
    if (*p == 'r')
      cmd.read = true;
    else if (*p == 'w')
      cmd.write = true;
    else if (*p == 'v')
      cmd.verify = true;
    else
      break;
  }
  if (!cmd.read && !cmd.write && !cmd.verify) error_exit("no fuse operations spefified");

  if (*p != ',') {
    cmd.section = static_cast<int32_t>(number_at(p));
    check(*p == ',', "fuse index is required");
  }
  p++;

  if (*p == '*') {
    cmd.mode = FUSE_MODE_FILE;
    p++;
    if (*p == ',') {
      p++;
      cmd.name = p;
      while (*p && *p != ';') p++;
      cmd.name_length = static_cast<int32_t>(p - cmd.name);
    }
    return p;
  }

  if (*p == ':') {
    cmd.mode = FUSE_MODE_SECTION;
    p++;
  } else {
    cmd.mode = FUSE_MODE_FIELD;
    cmd.high = static_cast<int32_t>(number_at(p));
    if (*p == ':') {
      p++;
      cmd.low = static_cast<int32_t>(number_at(p));
    } else {
      cmd.low = cmd.high;
    }
  }

  if (*p == ',') {
    p++;
    cmd.has_value = true;
    cmd.value = number_at(p);
  }
  return p;
}

// The checks of a command that need nothing but its text, in the order its run makes them.
void check_fuse_command(const fuse_command_t &cmd) {
  check(cmd.section >= 0, "requested section (%d) does not exist on the target", cmd.section);
  if (cmd.mode == FUSE_MODE_FILE) {
    if ((cmd.write || cmd.verify) && !cmd.name)
      error_exit("value or name is required for fuse write and verify operations");
    if (cmd.read && (cmd.write || cmd.verify)) error_exit("mutually exclusive fuse actions specified");
    return;
  }
  if ((cmd.write || cmd.verify) && !cmd.has_value)
    error_exit("value or name is required for fuse write and verify operations");
  if (cmd.mode == FUSE_MODE_SECTION) {
    if (cmd.write) error_exit("write operation requires a bit or a bit range specification");
    if (cmd.verify) error_exit("verify operation requires a bit or a bit range specification");
    return;
  }
  check(cmd.high >= cmd.low, "bit range must be specified in a descending order");
  int64_t width = static_cast<int64_t>(cmd.high) - cmd.low + 1;
  check(width <= 32, "bit range must be 32 bits or less");
  if ((cmd.write || cmd.verify) && width < 32 && (cmd.value >> width) != 0) {
    if (cmd.high == cmd.low) error_exit("value 0x%x does not fit in bit %d", cmd.value, cmd.high);
    error_exit("value 0x%x does not fit in bits %d:%d", cmd.value, cmd.high, cmd.low);
  }
}

// Parses the whole command list, each command checked as far as its text allows; ends the run
// at the first fault, in the order of the text.
std::vector<fuse_command_t> parse_fuse_commands(const char *text) {
  std::vector<fuse_command_t> commands;
  const char *p = text;
  for (;;) {
    fuse_command_t command;
    p = parse_fuse_command_text(p, command);
    check_fuse_command(command);
    commands.push_back(command);
    if (*p == '\0') return commands;
    if (*p != ';') error_exit("junk at the end of the fuse operations: '%s'", p);
    p++;
  }
}

// Reads the section into section_data and returns its length in bytes.
int32_t read_section(const target_ops_t *ops, int32_t section) {
  int32_t size = ops->fuse_read(section, section_data);
  check(size > 0, "requested section (%d) does not exist on the target", section);
  check(size <= TARGET_FUSE_SECTION_SIZE, "internal: section (%d) reports %d byte(s), more than %d", section, size,
        TARGET_FUSE_SECTION_SIZE);
  return size;
}

bool section_bit(int32_t bit) {
  return (section_data[bit / 8] >> (bit % 8)) & 1;
}

void set_section_bit(int32_t bit, bool set) {
  uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (set)
    section_data[bit / 8] |= mask;
  else
    section_data[bit / 8] &= static_cast<uint8_t>(~mask);
}

// Bits low ... high of the section, bit low becoming bit 0. The field is at most 32 bits wide.
uint32_t read_field(int32_t high, int32_t low) {
  uint32_t value = 0;
  for (int32_t k = 0; k <= high - low; k++) {
    if (section_bit(low + k)) value |= 1u << k;
  }
  return value;
}

void run_field_command(const target_ops_t *ops, const fuse_command_t &cmd) {
  bool field = cmd.mode == FUSE_MODE_FIELD;
  int32_t size = read_section(ops, cmd.section);

  if (field) {
    check(cmd.low >= 0 && cmd.high < static_cast<int64_t>(size) * 8,
          "bit range %d:%d is outside section (%d) of %d byte(s)", cmd.high, cmd.low, cmd.section, size);
  }
  bool single = cmd.high == cmd.low;

  if (cmd.read) {
    if (!field) {
      verbose("  reading %d byte(s) from section %d: ", size, cmd.section);
      for (int32_t i = 0; i < size; i++) message("0x%02x ", section_data[i]);
      message("\n");
    } else {
      if (single)
        verbose("  reading bit %d from section %d: ", cmd.high, cmd.section);
      else
        verbose("  reading bits %d:%d from section %d: ", cmd.high, cmd.low, cmd.section);
      uint32_t value = read_field(cmd.high, cmd.low);
      message("0x%x (%u)\n", value, value);
    }
  }

  if (cmd.write) {
    if (single)
      verbose("  writing value 0x%x to bit %d in section %d: ", cmd.value, cmd.high, cmd.section);
    else
      verbose("  writing value 0x%x to bits %d:%d in section %d: ", cmd.value, cmd.high, cmd.low, cmd.section);
    for (int32_t k = 0; k <= cmd.high - cmd.low; k++) set_section_bit(cmd.low + k, (cmd.value >> k) & 1);
    ops->fuse_write(cmd.section, section_data);
    verbose("OK\n");
  }

  if (cmd.verify) {
    // The length from the first read stands; the second read only refreshes the content.
    ops->fuse_read(cmd.section, section_data);
    uint32_t value = read_field(cmd.high, cmd.low);
    if (single)
      verbose("  verifying bit %d from section %d: ", cmd.high, cmd.section);
    else
      verbose("  verifying bits %d:%d from section %d: ", cmd.high, cmd.low, cmd.section);
    if (value != cmd.value)
      error_exit("expected 0x%x (%u), got 0x%x (%u)", cmd.value, cmd.value, value, value);
    verbose("OK\n");
  }
}

// The file name of a command in file mode, as a string of its own; freed however the command
// ends, also when a failure ends it early.
using name_buffer_t = std::unique_ptr<char, void (*)(void *)>;

name_buffer_t command_file_name(const fuse_command_t &cmd) {
  name_buffer_t name_buf(nullptr, buf_free);
  if (cmd.name) {
    name_buf.reset(static_cast<char *>(buf_alloc(cmd.name_length + 1)));
    memcpy(name_buf.get(), cmd.name, static_cast<size_t>(cmd.name_length));
    name_buf.get()[cmd.name_length] = '\0';
  }
  return name_buf;
}

void run_file_command(const target_ops_t *ops, const fuse_command_t &cmd) {
  // Freed however the command ends, also when a failure ends it early.
  name_buffer_t name_buf = command_file_name(cmd);
  const char *name = name_buf.get();
  const char *shown = name ? name : "";

  int32_t size = read_section(ops, cmd.section);

  if (cmd.read) {
    verbose("  saving %d byte(s) from section %d into file '%s': ", size, cmd.section, shown);
    save_file(name, section_data, size);
    verbose("OK\n");
  }

  if (cmd.write) {
    verbose("  writing %d byte(s) to section %d from file '%s': ", size, cmd.section, shown);
    int32_t n = load_file(name, file_data, size);
    check(n == size, "file size (%d byte(s)) is less than section size (%d byte(s))", n, size);
    memcpy(section_data, file_data, static_cast<size_t>(size));
    ops->fuse_write(cmd.section, section_data);
    verbose("OK\n");
  }

  if (cmd.verify) {
    ops->fuse_read(cmd.section, section_data);
    int32_t n = load_file(name, file_data, size);
    verbose("  verifying %d byte(s) from section %d using file '%s': ", n, cmd.section, shown);
    for (int32_t i = 0; i < n; i++) {
      if (file_data[i] != section_data[i])
        error_exit("at offset %d expected 0x%02x, got 0x%02x", i, file_data[i], section_data[i]);
    }
    verbose("OK\n");
  }
}

// ---- Permanent settings ----

// Whether a row of a permanent-settings table holds for a section's content.
bool permanent_row_holds(const target_permanent_t &row, const std::vector<uint8_t> &data) {
  if (row.judge) return row.judge(data.data(), static_cast<int32_t>(data.size()));
  if (row.low < 0 || row.high < row.low || row.high - row.low >= 32 ||
      static_cast<int64_t>(row.high) >= static_cast<int64_t>(data.size()) * 8)
    return false;
  uint32_t value = 0;
  for (int32_t k = 0; k <= row.high - row.low; k++) {
    int32_t bit = row.low + k;
    if ((data[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) value |= 1u << k;
  }
  return value == row.value;
}

// Applies a write command to a copy of its section, as the run would.
void apply_write(const fuse_command_t &cmd, std::vector<uint8_t> &data) {
  if (cmd.mode == FUSE_MODE_FILE) {
    name_buffer_t name = command_file_name(cmd);
    int32_t size = static_cast<int32_t>(data.size());
    int32_t n = load_file(name.get(), file_data, size);
    check(n == size, "file size (%d byte(s)) is less than section size (%d byte(s))", n, size);
    memcpy(data.data(), file_data, static_cast<size_t>(size));
    return;
  }
  check(cmd.low >= 0 && cmd.high < static_cast<int64_t>(data.size()) * 8,
        "bit range %d:%d is outside section (%d) of %d byte(s)", cmd.high, cmd.low, cmd.section,
        static_cast<int32_t>(data.size()));
  for (int32_t k = 0; k <= cmd.high - cmd.low; k++) {
    int32_t bit = cmd.low + k;
    uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((cmd.value >> k) & 1)
      data[static_cast<size_t>(bit / 8)] |= mask;
    else
      data[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~mask);
  }
}

}  // namespace

void target_fuse_parse(const char *cmd) { parse_fuse_commands(cmd); }

void target_fuse_commands(const target_ops_t *ops, const char *cmd) {
  for (const fuse_command_t &command : parse_fuse_commands(cmd)) {
    if (command.mode == FUSE_MODE_FILE)
      run_file_command(ops, command);
    else
      run_field_command(ops, command);
  }
}

bool target_permanent_allowed() {
  const char *allow = getenv("VORN_ALLOW_PERMANENT");
  return allow && strcmp(allow, "1") == 0;
}

void target_permanent_refuse(const char *subject, const char *what) {
  if (!target_permanent_allowed())
    error_exit("%s %s; set VORN_ALLOW_PERMANENT=1 to write it", subject, what);
  warning("%s %s (allowed by VORN_ALLOW_PERMANENT=1)", subject, what);
}

void target_check_permanent_fuses(const char *fuse_cmd, int (*fuse_read)(int, uint8_t *),
                                  const target_permanent_t *table, int count) {
  if (!fuse_cmd) return;
  // Where a section's bytes live: the storage its rows name, else the section itself (as a
  // number apart from every storage number).
  auto storage_of = [&](int32_t section) -> int64_t {
    for (int i = 0; i < count; i++) {
      if (table[i].section == section && table[i].storage >= 0) return table[i].storage;
    }
    return int64_t{section} - (int64_t{1} << 32);
  };
  // The storages the table names, as the chip holds them and as the writes would leave them.
  std::map<int64_t, std::vector<uint8_t>> before, after;
  std::set<std::string> told;  // allowed settings already named once
  for (const fuse_command_t &command : parse_fuse_commands(fuse_cmd)) {
    if (!command.write) continue;
    int64_t storage = storage_of(command.section);
    bool judged = false;
    for (int i = 0; i < count; i++) judged = judged || storage_of(table[i].section) == storage;
    if (!judged) continue;

    if (!after.count(storage)) {
      int32_t size = fuse_read(command.section, section_data);
      check(size > 0, "requested section (%d) does not exist on the target", command.section);
      check(size <= TARGET_FUSE_SECTION_SIZE, "internal: section (%d) reports %d byte(s), more than %d",
            command.section, size, TARGET_FUSE_SECTION_SIZE);
      before[storage].assign(section_data, section_data + size);
      after[storage] = before[storage];
    }
    std::vector<uint8_t> &data = after[storage];
    apply_write(command, data);
    for (int i = 0; i < count; i++) {
      const target_permanent_t &row = table[i];
      if (storage_of(row.section) != storage) continue;
      if (permanent_row_holds(row, data) && !permanent_row_holds(row, before[storage]) && told.insert(row.what).second)
        target_permanent_refuse("this write", row.what);
    }
  }
}
