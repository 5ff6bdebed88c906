// The run after the command line: find the probes, answer the listings, choose and open one
// probe, identify and set it up, pulse reset on request, drive the family's driver in its fixed
// order, and close.
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "progress.h"
#include "dap/dap.h"
#include "dbg/dbg.h"
#include "target.h"
#include "vorn.h"

namespace {

constexpr int MAX_DEBUGGERS = 20;

// Filled by dbg_enumerate() in run_sequence(); a row's position is both its listed number and its
// -s index.
debugger_t debuggers[MAX_DEBUGGERS];

const char *version_text(int versions) {
  bool v1 = (versions & DBG_CMSIS_DAP_V1) != 0;
  bool v2 = (versions & DBG_CMSIS_DAP_V2) != 0;
  return v1 && v2 ? "12" : v1 ? "1" : v2 ? "2" : "";
}

void list_debuggers(int count) {
  message("Attached debuggers:\n");
  for (int i = 0; i < count; i++) {
    message("  %d: %s - %s %s (%s)\n", i, debuggers[i].serial, debuggers[i].manufacturer, debuggers[i].product,
            version_text(debuggers[i].versions));
  }
}

// A -s text that is wholly a decimal number below the count is an index; anything else is
// compared with the serial numbers. An empty text is neither, so it never picks row 0.
int choose_debugger(int count) {
  if (g_serial) {
    char *end = nullptr;
    // The end check refuses trailing text: with 3 probes, "2" picks row 2, while "3" and "2A" go
    // on to the serial comparison. An index in range wins even over a probe whose serial is that
    // same text.
    unsigned long index = strtoul(g_serial, &end, 10);
    if (end != g_serial && *end == '\0' && index < static_cast<unsigned long>(count)) return static_cast<int>(index);
    for (int i = 0; i < count; i++) {
      if (strcmp(debuggers[i].serial, g_serial) == 0) return i;
    }
    error_exit("unable to find a debugger with a specified serial number");
  }
  if (count == 0) error_exit("no debuggers found");
  if (count == 1) return 0;
  error_exit("more than one debugger found, please specify a serial number");
}

// An unset version (-1) prefers v2 and falls back to v1; the result is a DBG_CMSIS_DAP_* bit.
int choose_version(const debugger_t &dbg) {
  int bit = 0;
  if (g_version == -1)
    bit = (dbg.versions & DBG_CMSIS_DAP_V2) ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1;
  else if (g_version == 1)
    bit = DBG_CMSIS_DAP_V1;
  else if (g_version == 2)
    bit = DBG_CMSIS_DAP_V2;
  else
    error_exit("unsupported CMSIS-DAP version: %d", g_version);
  // Also catches the automatic choice when the probe reports neither version bit.
  check((dbg.versions & bit) != 0, "selected debugger does not support this CMSIS-DAP version");
  return bit;
}

// Appends a DAP_Info string, or the given substitute when the probe has none.
void append_info(std::string &line, int id, const char *substitute) {
  uint8_t buf[256];
  int n = dap_info(id, buf, static_cast<int>(sizeof(buf)));
  // With no substitute, an absent string adds only the trailing space. strnlen() drops a
  // terminator counted in n and stays within n bytes when there is none.
  if (n == 0 && substitute)
    line += substitute;
  else
    line.append(reinterpret_cast<const char *>(buf), strnlen(reinterpret_cast<const char *>(buf), static_cast<size_t>(n)));
  line += ' ';
}

void identify_debugger(const debugger_t &dbg) {
  std::string line = "Debugger: ";
  append_info(line, DAP_INFO_VENDOR, dbg.manufacturer);
  append_info(line, DAP_INFO_PRODUCT, dbg.product);
  append_info(line, DAP_INFO_SER_NUM, dbg.serial);
  append_info(line, DAP_INFO_FW_VER, nullptr);

  uint8_t caps[256] = {};
  int n = dap_info(DAP_INFO_CAPABILITIES, caps, static_cast<int>(sizeof(caps)));
  check(n == 1 || n == 2, "incorrect DAP_INFO_CAPABILITIES size");

  line += '(';
  if (caps[0] & 0x01) line += 'S';
  if (caps[0] & 0x02) line += 'J';
  line += ", ";
  line += version_text(dbg.versions);
  line += ")\n";
  verbose("%s", line.c_str());

  // Comes after the line is printed, so a probe without SWD is still identified in verbose output.
  check((caps[0] & 0x01) != 0, "SWD support required");
}

// The unit changes at 1000000: 500000 prints as 500.0 kHz, 8000000 as 8.0 MHz.
void report_clock() {
  float f = static_cast<float>(g_clock);
  if (f < 1000000.0f)
    verbose("Clock frequency: %.1f %s\n", static_cast<double>(f / 1000.0f), "kHz");
  else
    verbose("Clock frequency: %.1f %s\n", static_cast<double>(f / 1000000.0f), "MHz");
}

void step(const char *label, void (*operation)(), progress_kind_t kind = PROGRESS_TIME) {
  verbose("%s", label);
  progress_begin(label, kind);
  operation();
  progress_end();
  verbose(" done.\n");
}

void drive_target(const target_ops_t *ops) {
  target_options_t &opt = g_target_options;
  ops->select(&opt);
  if (opt.unlock) step("Unlocking...", ops->unlock);
  if (opt.erase) step("Erasing...", ops->erase);
  // A sparse image goes run by run: each run of erase units that holds data is programmed and
  // verified in turn, and the units between them are left as they are.
  int runs = target_image_runs();
  for (int k = 0; k < runs; k++) {
    if (runs > 1) target_image_select_run(k);
    if (opt.program) step("Programming...", ops->program, PROGRESS_IMAGE_BYTES);
    if (opt.verify) step("Verification...", ops->verify, PROGRESS_IMAGE_BYTES);
  }
  if (runs > 1) target_image_select_run(-1);
  if (opt.lock) step("Locking...", ops->lock);
  if (opt.read) step("Reading...", ops->read, PROGRESS_READ_BYTES);
  if (opt.fuse_cmd) {
    verbose("Fuses:\n");
    target_fuse_commands(ops, opt.fuse_cmd);
    verbose("done.\n");
  }
  ops->deselect();
  dap_reset_target_hw(1);
}

}  // namespace

int run_sequence(bool perform_actions) {
  int count = dbg_enumerate(debuggers, MAX_DEBUGGERS);

  if (g_list) {
    list_debuggers(count);
    return 0;
  }

  if (!g_target) error_exit("no target type specified (use '-t' option)");
  if (strcmp(g_target, "list") == 0) {
    target_list();
    return 0;
  }

  const target_ops_t *ops = target_get_ops(g_target);
  // The fuse commands are read whole before anything reaches the chip.
  if (perform_actions && g_target_options.fuse_cmd) target_fuse_parse(g_target_options.fuse_cmd);

  // A read-back that could not be saved is refused before the flash is read.
  if (perform_actions && g_target_options.read) check_output_file(g_target_options.file_name);

  debugger_t &dbg = debuggers[choose_debugger(count)];
  g_version = choose_version(dbg);

  dbg_open(&dbg, g_version);

  identify_debugger(dbg);
  dap_read_packet_count();
  verbose("Using CMSIS-DAP v%d\n", g_version == DBG_CMSIS_DAP_V1 ? 1 : 2);
  report_clock();

  dap_disconnect();
  dap_connect(DAP_INTERFACE_SWD);
  dap_transfer_configure(0, 0x8000, 128);
  dap_swd_configure(0);
  dap_swj_clock(static_cast<uint32_t>(g_clock));
  dap_led(0, 1);

  if (g_target_options.reset_duration > 0) {
    verbose("Resetting...");
    dap_reset_pin(0);
    sleep_ms(g_target_options.reset_duration);
    dap_reset_pin(1);
    sleep_ms(10);
    verbose(" done.\n");
  }

  if (perform_actions) drive_target(ops);

  dap_led(0, 0);
  dap_disconnect();
  dbg_close();
  return 0;
}
