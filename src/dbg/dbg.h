// Debugger transport: finding CMSIS-DAP probes, opening one, exchanging command packets.
#pragma once

#include <cstdint>

enum {
  DBG_CMSIS_DAP_V1 = 2,  // HID reports
  DBG_CMSIS_DAP_V2 = 4,  // vendor bulk interface
};

// One attached probe. The strings are heap copies that live until the process ends.
struct debugger_t {
  char *serial;
  char *manufacturer;
  char *product;
  int32_t vid;
  int32_t pid;
  int32_t versions;  // DBG_CMSIS_DAP_V1 and/or DBG_CMSIS_DAP_V2
  bool use_bulk;     // set by dbg_open()
  char *hid_path;
  int32_t hid_report_size;  // input report length minus the report-ID byte
  char *bulk_path;
  int32_t bulk_packet_size;
  int32_t bulk_ep_out;
  int32_t bulk_ep_in;
  int32_t bulk_interface;  // number of the CMSIS-DAP v2 interface in its configuration
};

// Fills up to size rows of a zero-filled table; returns the number of rows filled.
int dbg_enumerate(debugger_t *debuggers, int size);
void dbg_open(debugger_t *debugger, int version);
void dbg_close();
int dbg_get_packet_size();
// Sends size bytes of data as one command, reads one response and copies at most resp_size
// bytes of it after the echoed command ID back into data. Returns the count of response
// bytes after the command ID.
int dbg_dap_cmd(uint8_t *data, int resp_size, int req_size);

// Packets in flight: dbg_dap_send() writes one command without waiting for its answer, and
// dbg_dap_receive() reads the oldest answer not yet read, checks its echo against cmd and copies
// it as dbg_dap_cmd() does. Answers come back in the order the commands were sent. A failed
// write returns false, so that the caller can first take the answers of the commands before it
// (one of which may be the first failure) and then end the run with dbg_send_failed().
bool dbg_dap_send(const uint8_t *data, int req_size);
int dbg_dap_receive(uint8_t *data, int resp_size, uint8_t cmd);
[[noreturn]] void dbg_send_failed();
// Reads and drops the answers of every command still outstanding, each within the exchange's
// time limit, stopping at the first that does not come. Called before a run ends on an error,
// so that no answer is left in the probe for the next run.
void dbg_drain();
