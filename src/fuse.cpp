// The fuse command language of -F: reading, writing and verifying bit fields of a driver's fuse
// sections, printing a whole section, and saving, loading or comparing a section as a file.
//
//   commands := command { ";" command }
//   command  := actions [section] "," ( "*" [ "," name ] | ":" [ "," value ] | field [ "," value ] )
//   actions  := one or more of 'r', 'w', 'v'
//   field    := high [ ":" [low] ]
//
// Bit i of a section is bit (i mod 8) of byte (i div 8).
#include <cstring>
#include <memory>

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
const char *parse_fuse_command(const char *p, fuse_command_t &cmd) {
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
  if ((cmd.write || cmd.verify) && !cmd.has_value)
    error_exit("value or name is required for fuse write and verify operations");

  bool field = cmd.mode == FUSE_MODE_FIELD;
  if (field) {
    check(cmd.high >= cmd.low, "bit range must be specified in a descending order");
    check(static_cast<int64_t>(cmd.high) - cmd.low + 1 <= 32, "bit range must be 32 bits or less");
  }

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
    if (!field) error_exit("write operation requires a bit or a bit range specification");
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
    if (!field) error_exit("verify operation requires a bit or a bit range specification");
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

void run_file_command(const target_ops_t *ops, const fuse_command_t &cmd) {
  if ((cmd.write || cmd.verify) && !cmd.name)
    error_exit("value or name is required for fuse write and verify operations");
  if (cmd.read && (cmd.write || cmd.verify)) error_exit("mutually exclusive fuse actions specified");

  // Freed however the command ends, also when a failure ends it early.
  std::unique_ptr<char, void (*)(void *)> name_buf(nullptr, buf_free);
  if (cmd.name) {
    name_buf.reset(static_cast<char *>(buf_alloc(cmd.name_length + 1)));
    memcpy(name_buf.get(), cmd.name, static_cast<size_t>(cmd.name_length));
    name_buf.get()[cmd.name_length] = '\0';
  }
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

// Parses and carries out the one command at the start of cmd; returns the position where its
// parsing stopped.
const char *process_fuse_commands(const target_ops_t *ops, const char *cmd) {
  fuse_command_t command;
  const char *end = parse_fuse_command(cmd, command);
  if (command.mode == FUSE_MODE_FILE)
    run_file_command(ops, command);
  else
    run_field_command(ops, command);
  return end;
}

}  // namespace

void target_fuse_commands(const target_ops_t *ops, const char *cmd) {
  const char *p = cmd;
  for (;;) {
    p = process_fuse_commands(ops, p);
    if (*p == '\0') return;
    if (*p != ';') error_exit("junk at the end of the fuse operations: '%s'", p);
    p++;
  }
}
