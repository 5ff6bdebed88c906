// Lattice MachXO2 FPGAs over JTAG: the single device on the chain identified by its IDCODE, its
// configuration flash erased and programmed row by row from a JED file, with the Feature Row
// and the FEABITS, all three verified, then DONE set and the new configuration loaded.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "console.h"
#include "dap/dap.h"
#include "lattice_jed.h"
#include "target.h"
#include "target_wait.h"

namespace {

struct device_t {
  uint32_t id;         // JTAG IDCODE
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection; the device signature a JED file must carry
};

constexpr device_t devices[] = {
    {0x012B9043, "lcmxo2", "LCMXO2-640HC"},
    {0x012BA043, "lcmxo2", "LCMXO2-1200HC"},
    {0x012BB043, "lcmxo2", "LCMXO2-2000HC"},
};

// JTAG instructions (8 bits each).
constexpr int IR_BITS = 8;
constexpr uint32_t ISC_ENABLE = 0xC6;
constexpr uint32_t ISC_ERASE = 0x0E;
constexpr uint32_t ISC_NOOP = 0xFF;
constexpr uint32_t LSC_INIT_ADDRESS = 0x46;
constexpr uint32_t LSC_PROG_INCR_NV = 0x70;
constexpr uint32_t LSC_READ_INCR_NV = 0x73;
constexpr uint32_t LSC_PROG_FEATURE = 0xE4;
constexpr uint32_t LSC_READ_FEATURE = 0xE7;
constexpr uint32_t LSC_PROG_FEABITS = 0xF8;
constexpr uint32_t LSC_READ_FEABITS = 0xFB;
constexpr uint32_t ISC_PROGRAM_DONE = 0x5E;
constexpr uint32_t ISC_DISABLE = 0x26;
constexpr uint32_t LSC_REFRESH = 0x79;
constexpr uint32_t LSC_CHECK_BUSY = 0xF0;
constexpr uint32_t LSC_READ_STATUS = 0x3C;

// ISC_ENABLE operands: configuration mode for the SRAM erase, and for flash access.
constexpr uint8_t ENABLE_SRAM = 0x00;
constexpr uint8_t ENABLE_FLASH = 0x08;
// ISC_ERASE operands: the configuration SRAM; the Feature Row, configuration and user flash.
constexpr uint8_t ERASE_SRAM = 0x01;
constexpr uint8_t ERASE_FLASH = 0x0E;

constexpr uint32_t STATUS_BUSY = 1u << 12;
constexpr uint32_t STATUS_FAIL = 1u << 13;

constexpr int ROW_BITS = 128;
constexpr int ROW_BYTES = ROW_BITS / 8;
constexpr int FEATURE_ROW_BITS = 64;
constexpr int FEABITS_BITS = 16;

// Idle clocks after each step, and after a row program or DONE (the device's settling time).
constexpr int IDLE_STEP = 8;
constexpr int IDLE_PROGRAM = 1000;
constexpr int IDLE_REFRESH = 100;

constexpr int JTAG_MAX_DEVICES = 5;
// A scan word of all ones is TDO held high by its pull-up with nothing driving it: IEEE 1149.1
// reserves manufacturer code 0x7F, so no device has this IDCODE.
constexpr uint32_t IDCODE_NONE = 0xFFFFFFFF;

constexpr int32_t JED_FILE_BUF_SIZE = 16 * 1024 * 1024;
constexpr int32_t JED_DATA_BUF_SIZE = 2 * 1024 * 1024;

// The flash erase of the largest device takes a few seconds and a row program well under a
// millisecond; 120 s is far beyond both, so a device still busy then is not going to finish.
constexpr int32_t BUSY_TIMEOUT_MS = 120000;

target_options_t target_options;
device_t target_device;

const char target_help[] = "Fuses:\n  Feature Row and FEABITS are taken from the JED file\n";

void ir(uint32_t code) { dap_jtag_write_ir(code, IR_BITS); }

void dr_write_byte(uint8_t value) { dap_jtag_write_dr(&value, 8); }

// Shifts the n low bits of value, bit 0 first.
void dr_write_value(uint64_t value, int bits) {
  uint8_t buf[8];
  for (int i = 0; i < 8; i++) buf[i] = static_cast<uint8_t>(value >> (8 * i));
  dap_jtag_write_dr(buf, bits);
}

uint64_t dr_read_value(int bits) {
  uint8_t buf[8] = {};
  dap_jtag_read_dr(buf, bits);
  uint64_t value = 0;
  for (int i = 0; i < (bits + 7) / 8; i++) value |= static_cast<uint64_t>(buf[i]) << (8 * i);
  return value;
}

void poll_busy_flag() {
  target_deadline_t deadline = target_deadline_start(BUSY_TIMEOUT_MS, "poll_busy_flag()");
  for (;;) {
    bool late = target_deadline_passed(deadline);
    ir(LSC_CHECK_BUSY);
    uint32_t busy = static_cast<uint32_t>(dr_read_value(1));
    if (busy == 0) break;
    if (late) target_deadline_fail(deadline, busy);
  }

  ir(LSC_READ_STATUS);
  uint32_t status = static_cast<uint32_t>(dr_read_value(32));
  dap_jtag_idle(IDLE_STEP);

  if (status & STATUS_BUSY) error_exit("poll_busy_flag(): busy");
  if (status & STATUS_FAIL) error_exit("poll_busy_flag(): fail");
}

void enable(uint8_t mode) {
  ir(ISC_ENABLE);
  dr_write_byte(mode);
  dap_jtag_idle(IDLE_STEP);
}

void erase_sram() {
  enable(ENABLE_SRAM);
  ir(ISC_ERASE);
  dr_write_byte(ERASE_SRAM);
  dap_jtag_idle(IDLE_STEP);
  ir(ISC_NOOP);
}

void target_select(target_options_t *options) {
  dap_connect(DAP_INTERFACE_JTAG);

  uint32_t idcodes[JTAG_MAX_DEVICES];
  int count = dap_jtag_scan_chain(idcodes, JTAG_MAX_DEVICES);
  int n = 0;
  while (n < count && idcodes[n] != IDCODE_NONE) n++;

  verbose("Detected JTAG chain:\n");
  for (int i = 0; i < n; i++) verbose("  %d: 0x%08x\n", i, idcodes[i]);

  if (n == 0) error_exit("no devices detected in the JTAG chain");
  if (n > 1) error_exit("more than one device detected in the JTAG chain");

  const device_t *device = nullptr;
  for (const device_t &d : devices) {
    if (d.id == idcodes[0]) {
      device = &d;
      break;
    }
  }
  if (!device) error_exit("unknown target device (IDCODE = 0x%08x)", idcodes[0]);

  verbose("Target: %s\n", device->name);

  target_options = *options;
  target_device = *device;
}

void target_deselect() {
  ir(ISC_PROGRAM_DONE);
  dap_jtag_idle(IDLE_PROGRAM);
  poll_busy_flag();

  ir(ISC_DISABLE);
  dap_jtag_idle(IDLE_STEP);
  ir(ISC_NOOP);
  dap_jtag_idle(IDLE_REFRESH);
  ir(LSC_REFRESH);
  dap_jtag_idle(IDLE_STEP);
  ir(ISC_NOOP);
  dap_jtag_idle(IDLE_REFRESH);
  dap_jtag_flush();
}

void target_erase() {
  erase_sram();
  enable(ENABLE_FLASH);
  ir(ISC_ERASE);
  dr_write_byte(ERASE_FLASH);
  dap_jtag_idle(IDLE_STEP);
  poll_busy_flag();
}

// The JED file of the options, parsed into jed; the buffers are the caller's to free.
struct jed_buffers_t {
  uint8_t *file;
  uint8_t *data;
};

jed_buffers_t load_jed(jed_data_t *jed) {
  jed_buffers_t b;
  b.file = static_cast<uint8_t *>(buf_alloc(JED_FILE_BUF_SIZE));
  int32_t size = load_file(target_options.file_name, b.file, JED_FILE_BUF_SIZE);
  b.data = static_cast<uint8_t *>(buf_alloc(JED_DATA_BUF_SIZE));
  jed->data = b.data;
  jed->len = JED_DATA_BUF_SIZE;
  parse_jed_file(jed, b.file, size, target_device.name);
  return b;
}

void free_jed(jed_buffers_t b) {
  buf_free(b.data);
  buf_free(b.file);
}

void target_program() {
  jed_data_t jed;
  jed_buffers_t b = load_jed(&jed);
  int rows = jed.len / ROW_BITS;

  if (target_options.erase)
    erase_sram();  // the erase step has already cleared the flash
  else
    target_erase();

  enable(ENABLE_FLASH);
  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);

  for (int i = 0; i < rows; i++) {
    ir(LSC_PROG_INCR_NV);
    dap_jtag_write_dr(jed.data + i * ROW_BYTES, ROW_BITS);
    dap_jtag_idle(IDLE_PROGRAM);
    poll_busy_flag();
    if (i % 256 == 0) verbose(".");
  }

  verbose(",");

  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);
  ir(LSC_PROG_FEATURE);
  dr_write_value(jed.feature_row, FEATURE_ROW_BITS);
  dap_jtag_idle(IDLE_STEP);
  poll_busy_flag();

  verbose(",");

  ir(LSC_PROG_FEABITS);
  dr_write_value(jed.feabits, FEABITS_BITS);
  dap_jtag_idle(IDLE_STEP);
  poll_busy_flag();

  free_jed(b);
}

void target_verify() {
  jed_data_t jed;
  jed_buffers_t b = load_jed(&jed);
  int rows = jed.len / ROW_BITS;

  erase_sram();
  enable(ENABLE_FLASH);
  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);
  ir(LSC_READ_INCR_NV);
  dap_jtag_idle(IDLE_STEP);

  for (int i = 0; i < rows; i++) {
    uint8_t row[ROW_BYTES];
    dap_jtag_read_dr(row, ROW_BITS);
    dap_jtag_idle(IDLE_STEP);
    if (memcmp(row, jed.data + i * ROW_BYTES, ROW_BYTES) != 0) error_exit("configuration verification failed");
  }

  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);
  ir(LSC_READ_FEATURE);
  uint64_t feature_row = dr_read_value(FEATURE_ROW_BITS);
  dap_jtag_idle(IDLE_STEP);
  check(feature_row == jed.feature_row, "Feature Row verification failed");

  ir(LSC_READ_FEABITS);
  dap_jtag_idle(IDLE_STEP);
  uint64_t feabits = dr_read_value(FEABITS_BITS);
  check(feabits == jed.feabits, "FEABITS verification failed");

  free_jed(b);
}

void target_read() { error_exit("reading is not supported for this target"); }

void target_lock() { error_exit("locking is not supported for this target"); }

void target_unlock() { error_exit("unlocking is not supported for this target"); }

int target_fuse_read(int section, uint8_t *data) {
  (void)section;
  (void)data;
  error_exit("direct access to fuses is not supported for this target");
}

void target_fuse_write(int section, uint8_t *data) {
  (void)section;
  (void)data;
  error_exit("direct access to fuses is not supported for this target");
}

const char *target_enumerate(int i) {
  if (i >= 0 && i < static_cast<int>(std::size(devices))) return devices[i].family;
  return nullptr;
}

}  // namespace

const target_ops_t target_lattice_lcmxo2_ops = {
    .select = target_select,
    .deselect = target_deselect,
    .erase = target_erase,
    .lock = target_lock,
    .unlock = target_unlock,
    .program = target_program,
    .verify = target_verify,
    .read = target_read,
    .fuse_read = target_fuse_read,
    .fuse_write = target_fuse_write,
    .enumerate = target_enumerate,
    .help = target_help,
};
