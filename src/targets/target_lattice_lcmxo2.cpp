// Lattice MachXO2 FPGAs over JTAG: the single device on the chain identified by its IDCODE, its
// configuration flash erased and programmed row by row from a JED file, with the Feature Row
// and the FEABITS, all three verified, then DONE set and the new configuration loaded.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "le_bytes.h"
#include "device_table.h"
#include "lattice_jed.h"
#include "target.h"
#include "target_wait.h"

namespace {

struct device_t {
  uint32_t id;         // JTAG IDCODE
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection; the device signature a JED file must carry
  int32_t cfg_rows;    // configuration flash rows of 128 bits
  int32_t ufm_pages;   // user flash pages of 128 bits (the EBR initialisation and the user's data)
};

// Row and page counts from the family's programming and configuration guide and its user flash
// guide.
constexpr device_t devices[] = {
    {0x012B9043, "lcmxo2", "LCMXO2-640HC", 1151, 191},
    {0x012BA043, "lcmxo2", "LCMXO2-1200HC", 2175, 511},
    {0x012BB043, "lcmxo2", "LCMXO2-2000HC", 3198, 639},
};

// JTAG instructions (8 bits each).
constexpr int IR_BITS = 8;
constexpr uint32_t ISC_ENABLE = 0xC6;
constexpr uint32_t ISC_ERASE = 0x0E;
constexpr uint32_t ISC_NOOP = 0xFF;
constexpr uint32_t LSC_INIT_ADDRESS = 0x46;
constexpr uint32_t LSC_WRITE_ADDRESS = 0xB4;
constexpr uint32_t LSC_PROG_INCR_NV = 0x70;
constexpr uint32_t LSC_READ_INCR_NV = 0x73;
constexpr uint32_t LSC_PROG_FEATURE = 0xE4;
constexpr uint32_t LSC_READ_FEATURE = 0xE7;
constexpr uint32_t LSC_PROG_FEABITS = 0xF8;
constexpr uint32_t LSC_READ_FEABITS = 0xFB;
constexpr uint32_t ISC_PROGRAM_USERCODE = 0xC2;
constexpr uint32_t USERCODE = 0xC0;
constexpr uint32_t ISC_PROGRAM_SECURITY = 0xCE;
constexpr uint32_t LSC_PROG_OTP = 0xF9;
constexpr uint32_t ISC_PROGRAM_DONE = 0x5E;
constexpr uint32_t ISC_DISABLE = 0x26;
constexpr uint32_t LSC_REFRESH = 0x79;
constexpr uint32_t LSC_CHECK_BUSY = 0xF0;
constexpr uint32_t LSC_READ_STATUS = 0x3C;

// ISC_ENABLE operands: configuration mode for the SRAM erase, and for flash access.
constexpr uint8_t ENABLE_SRAM = 0x00;
constexpr uint8_t ENABLE_FLASH = 0x08;
// ISC_ERASE operand bits: the configuration SRAM, the Feature Row, the configuration flash, the
// user flash. LSC_PROG_OTP takes the flash bits likewise.
constexpr uint8_t ERASE_SRAM = 0x01;
constexpr uint8_t ERASE_FEATURE = 0x02;
constexpr uint8_t ERASE_CFG = 0x04;
constexpr uint8_t ERASE_UFM = 0x08;
// LSC_WRITE_ADDRESS: the page number in bits 13:0, the user flash sector selected by bit 30.
constexpr uint32_t ADDRESS_UFM = 1u << 30;

constexpr uint32_t STATUS_BUSY = 1u << 12;
constexpr uint32_t STATUS_FAIL = 1u << 13;

constexpr int ROW_BITS = 128;
constexpr int ROW_BYTES = ROW_BITS / 8;
constexpr int FEATURE_ROW_BITS = 64;
constexpr int FEABITS_BITS = 16;
constexpr int USERCODE_BITS = 32;
constexpr int ADDRESS_BITS = 32;
// The state moves of a data register scan from Run-Test/Idle and back (three in, two out).
constexpr int DR_SCAN_MOVES = 5;
// Rows read in one flush at most: the JTAG queue (65536 cycles) holds 464 row reads with their
// idle clocks, so a batch of 448 fits it (the check of the queue's room keeps it so).
constexpr int VERIFY_BATCH_ROWS = 448;

// Idle clocks after each step, and after a row program or DONE (the device's settling time).
constexpr int IDLE_STEP = 8;
constexpr int IDLE_PROGRAM = 1000;
constexpr int IDLE_REFRESH = 100;
// Looks at the busy flag in a row's exchange at most: eight rows' idle clocks, 0.5 ms at 16 MHz.
constexpr int MAX_ROW_LOOKS = 8;

// The programming flow waits 10 ms after ISC_ENABLE before the next command: until then the
// device takes none.
constexpr int32_t ENABLE_WAIT_MS = 10;

constexpr int JTAG_MAX_DEVICES = 5;
// A scan word of all ones is TDO held high by its pull-up with nothing driving it: IEEE 1149.1
// reserves manufacturer code 0x7F, so no device has this IDCODE.
constexpr uint32_t IDCODE_NONE = 0xFFFFFFFF;

constexpr int32_t JED_FILE_BUF_SIZE = 16 * 1024 * 1024;
constexpr int32_t JED_DATA_BUF_SIZE = 2 * 1024 * 1024;

// The flash erase of the largest device takes a few seconds and a row program well under a
// millisecond; 120 s is far beyond both, so a device still busy then is not going to finish.
constexpr int32_t BUSY_TIMEOUT_MS = 120000;

constexpr size_t FAIL_MESSAGE_SIZE = 256;

target_options_t target_options;
device_t target_device;

// The JED file, read and checked whole at selection when the run programs or verifies, so that
// a file that fails ends the run before anything changed.
jed_data_t jed;
uint8_t *jed_fuses = nullptr;

// ISC_ENABLE has been sent: a failure of the device leaves configuration mode before the run
// ends, once.
bool in_config_mode = false;
bool leaving_config_mode = false;
// The run programmed the flash: deselect sets DONE.
bool programmed = false;
// Looks at the busy flag that the next row's exchange holds (program_row).
int row_looks = 1;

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

// ISC_DISABLE, then the refresh: the device leaves configuration mode and loads what its flash
// holds.
void disable_and_refresh() {
  ir(ISC_DISABLE);
  dap_jtag_idle(IDLE_STEP);
  ir(ISC_NOOP);
  dap_jtag_idle(IDLE_REFRESH);
  ir(LSC_REFRESH);
  dap_jtag_idle(IDLE_STEP);
  ir(ISC_NOOP);
  dap_jtag_idle(IDLE_REFRESH);
  dap_jtag_flush();
  in_config_mode = false;
}

// Before a failure of the device ends the run, it leaves configuration mode, so that it runs
// whatever its flash holds instead of staying with its SRAM erased. This runs once: a failure
// of the link inside it ends the run at once. Failures of the link itself end the run inside
// the engine and never come here.
void leave_config_mode() {
  if (!in_config_mode || leaving_config_mode) return;
  leaving_config_mode = true;
  disable_and_refresh();
}

[[noreturn]] void fail(const char *fmt, ...) VORN_PRINTF(1, 2);
void fail(const char *fmt, ...) {
  char text[FAIL_MESSAGE_SIZE];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  leave_config_mode();
  error_exit("%s", text);
}

// Queues one look at the device: the busy flag, then the status register, then the step's idle
// clocks. Sent with what is queued before it, so a row and the look that follows it go out in one
// exchange.
struct busy_look_t {
  int busy_at;
  int status_at;
};

busy_look_t queue_busy_look() {
  busy_look_t look;
  ir(LSC_CHECK_BUSY);
  look.busy_at = dap_jtag_read_dr_req(1);
  ir(LSC_READ_STATUS);
  look.status_at = dap_jtag_read_dr_req(32);
  dap_jtag_idle(IDLE_STEP);
  return look;
}

uint32_t captured_value(int index, int bits) {
  uint8_t buf[4] = {};
  dap_jtag_read(index, buf, bits);
  return le32_get(buf);
}

// The status read once the busy flag has read idle.
void check_status(uint32_t status) {
  if (status & STATUS_BUSY) fail("poll_busy_flag(): busy");
  if (status & STATUS_FAIL) fail("poll_busy_flag(): fail");
}

// Waits until the device is idle and checks that its last operation succeeded. Each exchange
// reads the busy flag and the status after it: the status counts once the flag has read idle, so
// a device that is done answers in the exchange that carries its last command.
void poll_busy_flag() {
  target_deadline_t deadline = target_deadline_start(BUSY_TIMEOUT_MS, "poll_busy_flag()");
  uint32_t status = 0;
  for (;;) {
    bool late = target_deadline_passed(deadline);
    busy_look_t look = queue_busy_look();
    dap_jtag_flush();
    uint32_t busy = captured_value(look.busy_at, 1);
    status = captured_value(look.status_at, 32);
    if (busy == 0) break;
    if (late) {
      leave_config_mode();
      target_deadline_fail(deadline, busy);
    }
  }

  check_status(status);
}

void enable(uint8_t mode) {
  in_config_mode = true;
  ir(ISC_ENABLE);
  dr_write_byte(mode);
  dap_jtag_idle(IDLE_STEP);
  dap_jtag_flush();
  sleep_ms(ENABLE_WAIT_MS);
}

void erase_sram() {
  enable(ENABLE_SRAM);
  ir(ISC_ERASE);
  dr_write_byte(ERASE_SRAM);
  dap_jtag_idle(IDLE_STEP);
  poll_busy_flag();
  ir(ISC_NOOP);
}

// What the flash erase clears: the Feature Row and the configuration always, the user flash
// only when the run programs a file that holds some of it (the EBR initialisation or the user's
// data), so that a user flash a design file does not carry survives it.
uint8_t flash_erase_operand() {
  if (jed_fuses && target_options.program && !jed.ufm_data) return ERASE_FEATURE | ERASE_CFG;
  return ERASE_FEATURE | ERASE_CFG | ERASE_UFM;
}

void load_jed() {
  uint8_t *file = static_cast<uint8_t *>(buf_alloc(JED_FILE_BUF_SIZE));
  int32_t size = load_file(target_options.file_name, file, JED_FILE_BUF_SIZE);
  jed_fuses = static_cast<uint8_t *>(buf_alloc(JED_DATA_BUF_SIZE));
  jed.data = jed_fuses;
  jed.len = JED_DATA_BUF_SIZE;
  const jed_device_t layout = {target_device.name, target_device.cfg_rows, target_device.ufm_pages};
  parse_jed_file(&jed, file, size, layout);
  buf_free(file);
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

  const device_t &device = target_find_device(devices, idcodes[0], 0xFFFFFFFF, "IDCODE");

  target_options = *options;
  target_device = device;
  in_config_mode = false;
  leaving_config_mode = false;
  programmed = false;

  if (target_options.program || target_options.verify) load_jed();
  if (target_options.program && (jed.g_fuses & JED_G_OTP_CFG))
    target_permanent_refuse("this JED file", "makes the configuration flash one-time programmable for ever (G field)");
  if (target_options.program && (jed.g_fuses & JED_G_OTP_UFM))
    target_permanent_refuse("this JED file", "makes the user flash one-time programmable for ever (G field)");
}

void target_deselect() {
  if (programmed) {
    ir(ISC_PROGRAM_DONE);
    dap_jtag_idle(IDLE_PROGRAM);
    poll_busy_flag();
  }
  disable_and_refresh();
  if (jed_fuses) buf_free(jed_fuses);
  jed_fuses = nullptr;
}

void target_erase() {
  erase_sram();
  enable(ENABLE_FLASH);
  ir(ISC_ERASE);
  dr_write_byte(flash_erase_operand());
  dap_jtag_idle(IDLE_STEP);
  poll_busy_flag();
}

// The runs of UFM pages the file holds, in order: calls f(first page, page count) for each.
template <typename F>
void for_each_ufm_run(F f) {
  int32_t p = 0;
  while (p < target_device.ufm_pages) {
    if (!jed.ufm_held[p]) {
      p++;
      continue;
    }
    int32_t first = p;
    while (p < target_device.ufm_pages && jed.ufm_held[p]) p++;
    f(first, p - first);
  }
}

const uint8_t *ufm_page(int32_t page) { return jed.data + (target_device.cfg_rows + page) * ROW_BYTES; }

void write_ufm_address(int32_t page) {
  ir(LSC_WRITE_ADDRESS);
  dr_write_value(ADDRESS_UFM | static_cast<uint32_t>(page), ADDRESS_BITS);
  dap_jtag_idle(IDLE_STEP);
}

// A row's exchange holds its program and row_looks looks at the busy flag, the first after the
// row's idle clocks and each further one after as many again: a row the device has finished by
// the last of them costs one exchange. How long a row takes is not known beforehand (it depends
// on the device and on the TCK rate), so the count follows the rows: one more look when a row
// was still busy at the last, as many as it took when fewer did.
void program_row(const uint8_t *row, int *units) {
  ir(LSC_PROG_INCR_NV);
  dap_jtag_write_dr(row, ROW_BITS);
  busy_look_t looks[MAX_ROW_LOOKS];
  for (int k = 0; k < row_looks; k++) {
    dap_jtag_idle(IDLE_PROGRAM);
    looks[k] = queue_busy_look();
  }
  dap_jtag_flush();
  int idle_at = 0;
  while (idle_at < row_looks && captured_value(looks[idle_at].busy_at, 1) != 0) idle_at++;
  if (idle_at < row_looks) {
    check_status(captured_value(looks[idle_at].status_at, 32));
    row_looks = idle_at + 1;
  } else {
    row_looks = std::min(row_looks + 1, static_cast<int>(MAX_ROW_LOOKS));
    poll_busy_flag();
  }
  if ((*units)++ % 256 == 0) verbose(".");
}

// The security fuse and the one-time-programmable settings the file asks for; they follow a
// successful verification, or the program where the run does not verify.
void program_protection() {
  if (jed.g_fuses & JED_G_SECURITY) {
    ir(ISC_PROGRAM_SECURITY);
    dap_jtag_idle(IDLE_PROGRAM);
    poll_busy_flag();
  }
  uint8_t otp = 0;
  if (jed.g_fuses & JED_G_OTP_CFG) otp |= ERASE_CFG;
  if (jed.g_fuses & JED_G_OTP_UFM) otp |= ERASE_UFM;
  if (otp) {
    ir(LSC_PROG_OTP);
    dr_write_byte(otp);
    dap_jtag_idle(IDLE_PROGRAM);
    poll_busy_flag();
  }
}

void target_program() {
  if (target_options.erase)
    erase_sram();  // the erase step has already cleared the flash
  else
    target_erase();

  enable(ENABLE_FLASH);
  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);

  int units = 0;
  row_looks = 1;
  const int rows = jed.len / ROW_BITS;
  for (int i = 0; i < rows; i++) program_row(jed.data + i * ROW_BYTES, &units);
  for_each_ufm_run([&](int32_t first, int32_t count) {
    write_ufm_address(first);
    for (int32_t p = first; p < first + count; p++) program_row(ufm_page(p), &units);
  });

  if (jed.has_usercode) {
    ir(ISC_PROGRAM_USERCODE);
    dr_write_value(jed.usercode, USERCODE_BITS);
    dap_jtag_idle(IDLE_PROGRAM);
    poll_busy_flag();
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

  programmed = true;
  if (!target_options.verify) program_protection();
}

// Rows are read in batches, as many as the JTAG queue holds, each batch in one flush whose
// packets carry as many rows as fit; a batch is compared in order once it is in, so the first
// row that differs is the one reported.
void verify_rows(const uint8_t *expected, int32_t count, const char *what, int32_t first) {
  ir(LSC_READ_INCR_NV);
  dap_jtag_idle(IDLE_STEP);
  constexpr int ROW_READ_CYCLES = ROW_BITS + DR_SCAN_MOVES + IDLE_STEP;
  int32_t i = 0;
  while (i < count) {
    int32_t batch_first = i;
    int captures[VERIFY_BATCH_ROWS];
    int batch = 0;
    while (i < count && batch < VERIFY_BATCH_ROWS && dap_jtag_queue_room() >= ROW_READ_CYCLES) {
      captures[batch++] = dap_jtag_read_dr_req(ROW_BITS);
      dap_jtag_idle(IDLE_STEP);
      i++;
    }
    ALWAYS_ASSERT(batch > 0);
    dap_jtag_flush();
    for (int k = 0; k < batch; k++) {
      uint8_t row[ROW_BYTES];
      dap_jtag_read(captures[k], row, ROW_BITS);
      if (memcmp(row, expected + (batch_first + k) * ROW_BYTES, ROW_BYTES) != 0) {
        if (first < 0) fail("%s", what);
        fail("%s (page %d)", what, first + batch_first + k);
      }
    }
  }
}

void target_verify() {
  erase_sram();
  enable(ENABLE_FLASH);
  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);
  verify_rows(jed.data, jed.len / ROW_BITS, "configuration verification failed", -1);
  for_each_ufm_run([&](int32_t first, int32_t count) {
    write_ufm_address(first);
    verify_rows(ufm_page(first), count, "user flash verification failed", first);
  });

  if (jed.has_usercode) {
    ir(USERCODE);
    uint32_t usercode = static_cast<uint32_t>(dr_read_value(USERCODE_BITS));
    dap_jtag_idle(IDLE_STEP);
    if (usercode != jed.usercode)
      fail("usercode verification failed (U field 0x%08X, device 0x%08X)", jed.usercode, usercode);
  }

  ir(LSC_INIT_ADDRESS);
  dap_jtag_idle(IDLE_STEP);
  ir(LSC_READ_FEATURE);
  uint64_t feature_row = dr_read_value(FEATURE_ROW_BITS);
  dap_jtag_idle(IDLE_STEP);
  if (feature_row != jed.feature_row) fail("Feature Row verification failed");

  ir(LSC_READ_FEABITS);
  dap_jtag_idle(IDLE_STEP);
  uint64_t feabits = dr_read_value(FEABITS_BITS);
  if (feabits != jed.feabits) fail("FEABITS verification failed");

  if (target_options.program) program_protection();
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

const char *target_enumerate(int i) { return target_device_family(devices, i); }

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
