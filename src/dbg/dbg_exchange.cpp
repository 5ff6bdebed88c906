// The open transport: opening the chosen probe and exchanging one command packet at a time
// with it, over HID reports (CMSIS-DAP v1) or a pair of bulk endpoints (CMSIS-DAP v2).
#include <algorithm>
#include <cstring>

#include "console.h"
#include "dbg/dbg.h"
#include "platform/platform.h"

namespace {

// The opened probe.
debugger_t *g_debugger = nullptr;

// The largest report (1024 bytes) and the report-ID byte in front of it.
constexpr int PACKET_AREA_SIZE = 1025;

// How long one answer may take. A long DAP_Transfer at a slow clock with many WAIT retries
// legitimately takes seconds; a probe that has stopped answering ends the run instead of
// hanging it.
constexpr int RESPONSE_TIMEOUT_MS = 30000;

// Answers left in the probe by a run that ended without reading them are dropped at open. A
// probe buffers at most 255 packets (DAP_Info packet count is one byte), so this many reads
// empty it.
constexpr int STALE_ANSWERS_MAX = 256;
// How long one such read waits on bulk: an answer already waiting in the probe goes out with the
// first IN transaction, which the host controller schedules within two full-speed frames. A HID
// read does not wait: the reports the kernel has already received are read without blocking.
constexpr int STALE_BULK_READ_TIMEOUT_MS = 2;

// Commands written whose answers have not been read yet.
int g_outstanding = 0;

const char *name_of(const debugger_t *debugger) {
  return debugger->product ? debugger->product : "<unknown>";
}

// A permission problem is worth a hint before the error itself: it is usually the udev rules.
void open_failed(const debugger_t *debugger, const platform_error_t &err, const char *message) {
  if (err.permission)
    warning("cannot open the debugger '%s': %s; install the udev rules for CMSIS-DAP probes (60-vorn-cmsis-dap.rules; see 'man vorn')",
            name_of(debugger), err.reason.c_str());
  error_exit("%s", message);
}

// A probe another run holds is left alone: its packets would be mixed with ours.
void open_busy(const debugger_t *debugger, const char *message) {
  warning("the debugger '%s' is in use by another program", name_of(debugger));
  error_exit("%s", message);
}

// Reads one answer into packet (the echoed command ID first), waiting at most timeout_ms;
// returns the bytes received, or -1.
int read_answer(uint8_t *packet, int timeout_ms) {
  if (g_debugger->use_bulk) return platform_read(packet, g_debugger->bulk_packet_size, timeout_ms);
  // The report comes back without its report-ID byte.
  return platform_read(packet, g_debugger->hid_report_size, timeout_ms);
}

void drop_stale_answers() {
  uint8_t packet[PACKET_AREA_SIZE];
  int timeout_ms = g_debugger->use_bulk ? STALE_BULK_READ_TIMEOUT_MS : 0;
  for (int i = 0; i < STALE_ANSWERS_MAX && read_answer(packet, timeout_ms) > 0; i++) {
  }
}

}  // namespace

void dbg_open(debugger_t *debugger, int version) {
  g_debugger = debugger;
  debugger->use_bulk = version == DBG_CMSIS_DAP_V2;

  platform_error_t err;
  if (debugger->use_bulk) {
    platform_open_result_t result = platform_bulk_open(debugger->bulk_path ? debugger->bulk_path : "",
                                                       debugger->bulk_interface, debugger->bulk_ep_out,
                                                       debugger->bulk_ep_in, err);
    if (result == PLATFORM_OPEN_FAILED) open_failed(debugger, err, "[bulk] CreateFile() failed");
    if (result == PLATFORM_CLAIM_FAILED) open_failed(debugger, err, "[bulk] WinUsb_Initialize() failed");
    if (result == PLATFORM_OPEN_BUSY) open_busy(debugger, "[bulk] WinUsb_Initialize() failed");
  } else {
    platform_open_result_t result = platform_hid_open(debugger->hid_path ? debugger->hid_path : "", err, true);
    if (result == PLATFORM_OPEN_BUSY) open_busy(debugger, "[hid] CreateFile() failed");
    if (result != PLATFORM_OPEN_OK) open_failed(debugger, err, "[hid] CreateFile() failed");
  }
  g_outstanding = 0;
  drop_stale_answers();
}

void dbg_close() {
  g_outstanding = 0;
  platform_close();
  g_debugger = nullptr;
}

int dbg_get_packet_size() {
  ALWAYS_ASSERT(g_debugger != nullptr);
  return g_debugger->use_bulk ? g_debugger->bulk_packet_size : g_debugger->hid_report_size;
}

bool dbg_dap_send(const uint8_t *data, int req_size) {
  ALWAYS_ASSERT(req_size >= 1 && req_size <= dbg_get_packet_size());

  bool written;
  if (g_debugger->use_bulk) {
    written = platform_write(data, req_size) == req_size;
  } else {
    // One whole report: the report ID, the request, 0xFF up to the report size.
    uint8_t packet[PACKET_AREA_SIZE];
    memset(packet, 0xFF, sizeof(packet));
    int report_size = g_debugger->hid_report_size;
    packet[0] = 0;  // report ID
    memcpy(packet + 1, data, static_cast<size_t>(req_size));
    written = platform_write(packet, report_size + 1) == report_size + 1;
  }
  if (!written) return false;
  g_outstanding++;
  return true;
}

void dbg_send_failed() {
  dbg_drain();
  error_exit("%s", g_debugger->use_bulk ? "WinUsb_WritePipe() failed" : "WriteFile() failed");
}

int dbg_dap_receive(uint8_t *data, int resp_size, uint8_t cmd) {
  ALWAYS_ASSERT(g_outstanding > 0);
  g_outstanding--;

  uint8_t packet[PACKET_AREA_SIZE];
  memset(packet, 0xFF, sizeof(packet));
  int received = read_answer(packet, RESPONSE_TIMEOUT_MS);
  if (received <= 0) {
    // Nothing came within the limit: the answers after it are not waited for as well; the
    // next open drops whatever arrives late.
    g_outstanding = 0;
    error_exit("%s", g_debugger->use_bulk ? "WinUsb_ReadPipe() failed" : "ReadFile() failed");
  }

  int n = received - 1;
  int copied = std::min(resp_size, n);
  if (copied > 0) memcpy(data, packet + 1, static_cast<size_t>(copied));

  if (packet[0] != cmd) {
    dbg_drain();
    error_exit("invalid response received: request = 0x%02x, response = 0x%02x", cmd, packet[0]);
  }
  return n;
}

int dbg_dap_cmd(uint8_t *data, int resp_size, int req_size) {
  ALWAYS_ASSERT(g_outstanding == 0);
  uint8_t cmd = data[0];
  if (!dbg_dap_send(data, req_size)) dbg_send_failed();
  return dbg_dap_receive(data, resp_size, cmd);
}

void dbg_drain() {
  uint8_t packet[PACKET_AREA_SIZE];
  while (g_outstanding > 0) {
    g_outstanding--;
    if (read_answer(packet, RESPONSE_TIMEOUT_MS) <= 0) g_outstanding = 0;
  }
}
