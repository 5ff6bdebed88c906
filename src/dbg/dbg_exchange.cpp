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

const char *name_of(const debugger_t *debugger) {
  return debugger->product ? debugger->product : "<unknown>";
}

// A permission problem is worth a hint before the error itself: it is usually the udev rules.
void open_failed(const debugger_t *debugger, const platform_error_t &err, const char *message) {
  if (err.permission)
    warning("cannot open the debugger '%s': %s; install the udev rules for CMSIS-DAP probes (see README.md)",
            name_of(debugger), err.reason.c_str());
  error_exit("%s", message);
}

// A probe another run holds is left alone: its packets would be mixed with ours.
void open_busy(const debugger_t *debugger, const char *message) {
  warning("the debugger '%s' is in use by another program", name_of(debugger));
  error_exit("%s", message);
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
}

void dbg_close() {
  platform_close();
  g_debugger = nullptr;
}

int dbg_get_packet_size() {
  ALWAYS_ASSERT(g_debugger != nullptr);
  return g_debugger->use_bulk ? g_debugger->bulk_packet_size : g_debugger->hid_report_size;
}

int dbg_dap_cmd(uint8_t *data, int resp_size, int req_size) {
  ALWAYS_ASSERT(req_size >= 1 && req_size <= dbg_get_packet_size());

  uint8_t cmd = data[0];
  uint8_t packet[PACKET_AREA_SIZE];
  memset(packet, 0xFF, sizeof(packet));

  // The answer's bytes in packet, the echoed command ID first.
  int received;
  if (g_debugger->use_bulk) {
    check(platform_write(data, req_size) == req_size, "WinUsb_WritePipe() failed");
    received = platform_read(packet, g_debugger->bulk_packet_size, RESPONSE_TIMEOUT_MS);
    check(received > 0, "WinUsb_ReadPipe() failed");
  } else {
    int report_size = g_debugger->hid_report_size;
    packet[0] = 0;  // report ID
    memcpy(packet + 1, data, static_cast<size_t>(req_size));
    check(platform_write(packet, report_size + 1) == report_size + 1, "WriteFile() failed");
    // The report comes back without its report-ID byte.
    received = platform_read(packet, report_size, RESPONSE_TIMEOUT_MS);
    check(received > 0, "ReadFile() failed");
  }

  int n = received - 1;
  int copied = std::min(resp_size, n);
  if (copied > 0) memcpy(data, packet + 1, static_cast<size_t>(copied));

  check(packet[0] == cmd, "invalid response received: request = 0x%02x, response = 0x%02x", cmd, packet[0]);
  return n;
}
