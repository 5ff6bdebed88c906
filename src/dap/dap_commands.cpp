// Probe commands sent outside the transfer queue, and the link settings the engine shares.
#include <algorithm>
#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"

int dap_interface = DAP_INTERFACE_NONE;
int dap_dp_version = 1;
uint32_t dap_target_id = 0xFFFFFFFF;
int dap_jtag_index = 0;
int dap_packet_count = 1;

namespace {

// DAP_SWJ_Pins bits.
constexpr uint8_t PIN_SWCLK = 0x01;
constexpr uint8_t PIN_SWDIO = 0x02;
constexpr uint8_t PIN_NRESET = 0x80;

// How long each half of the reset pulse of dap_reset_target_hw() lasts.
constexpr int32_t RESET_PULSE_MS = 10;

// Drives the selected pins to the output levels; the pin wait time is 0 and the pin levels the
// probe answers with are not needed.
void swj_pins(uint8_t output, uint8_t select) {
  uint8_t buf[7] = {ID_DAP_SWJ_PINS, output, select, 0, 0, 0, 0};
  dbg_dap_cmd(buf, sizeof(buf), sizeof(buf));
}

}  // namespace

void dap_cmd_expect(uint8_t *buf, int capacity, int request_length, uint8_t status, const char *failure_message) {
  int n = dbg_dap_cmd(buf, capacity, request_length);
  check(n >= 1 && buf[0] == status, "%s", failure_message);
}

int dap_info(int info, uint8_t *data, int size) {
  uint8_t buf[256] = {ID_DAP_INFO, static_cast<uint8_t>(info)};
  int n = std::min(dbg_dap_cmd(buf, sizeof(buf), 2), static_cast<int>(sizeof(buf)));
  // The length byte, then that many bytes: never more than the answer delivered.
  int length = n >= 1 ? std::min(static_cast<int>(buf[0]), n - 1) : 0;
  int copied = std::max(0, std::min(length, size));
  if (copied > 0) memcpy(data, buf + 1, static_cast<size_t>(copied));
  if (copied < size) data[copied] = 0;
  return copied;
}

void dap_led(int index, int state) {
  uint8_t buf[3] = {ID_DAP_HOST_STATUS, static_cast<uint8_t>(index), static_cast<uint8_t>(state)};
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), DAP_OK, "DAP_LED failed");
}

void dap_connect(int interface) {
  uint8_t port = interface == DAP_INTERFACE_SWD ? 1 : 2;
  uint8_t buf[2] = {ID_DAP_CONNECT, port};
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), port, "DAP_CONNECT failed");
  dap_interface = interface;
}

void dap_disconnect() {
  uint8_t buf[1] = {ID_DAP_DISCONNECT};
  dbg_dap_cmd(buf, sizeof(buf), sizeof(buf));
  dap_interface = DAP_INTERFACE_NONE;
}

namespace {

// The transfer configuration in force, as last sent.
int transfer_idle = 0;
int transfer_retry = 0;
int transfer_match_retry = -1;

}  // namespace

void dap_transfer_configure(int idle, int retry, int match_retry) {
  transfer_idle = idle;
  transfer_retry = retry;
  transfer_match_retry = match_retry;
  uint8_t buf[6] = {ID_DAP_TRANSFER_CONFIGURE, static_cast<uint8_t>(idle)};
  put_le16(buf + 2, static_cast<uint32_t>(retry));
  put_le16(buf + 4, static_cast<uint32_t>(match_retry));
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), DAP_OK, "TRANSFER_CONFIGURE failed");
}

void dap_set_match_retry(int match_retry) {
  if (match_retry != transfer_match_retry) dap_transfer_configure(transfer_idle, transfer_retry, match_retry);
}

void dap_reset_target() {
  uint8_t buf[1] = {ID_DAP_RESET_TARGET};
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), DAP_OK, "RESET_TARGET failed");
}

void dap_swj_clock(uint32_t clock) {
  uint8_t buf[5] = {ID_DAP_SWJ_CLOCK};
  put_le32(buf + 1, clock);
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), DAP_OK, "SWJ_CLOCK failed");
}

void dap_swd_configure(int cfg) {
  uint8_t buf[2] = {ID_DAP_SWD_CONFIGURE, static_cast<uint8_t>(cfg)};
  dap_cmd_expect(buf, sizeof(buf), sizeof(buf), DAP_OK, "SWD_CONFIGURE failed");
}

void dap_reset_pin(int state) { swj_pins(state ? PIN_NRESET : 0, PIN_NRESET); }

// Pulses nRESET low while SWCLK and SWDIO are held both high (state != 0) or both low.
void dap_reset_target_hw(int state) {
  constexpr uint8_t select = PIN_NRESET | PIN_SWCLK | PIN_SWDIO;
  uint8_t lines = state ? (PIN_SWCLK | PIN_SWDIO) : 0;

  swj_pins(lines, select);
  sleep_ms(RESET_PULSE_MS);
  swj_pins(PIN_NRESET | lines, select);
  sleep_ms(RESET_PULSE_MS);
}

void dap_set_dp_version(int version) { dap_dp_version = version; }

void dap_set_target_id(uint32_t target_id) { dap_target_id = target_id; }

void dap_jtag_set_index(int index) { dap_jtag_index = index; }

void dap_read_packet_count() {
  uint8_t buf[256] = {};
  int n = dap_info(DAP_INFO_PACKET_COUNT, buf, static_cast<int>(sizeof(buf)));
  int count = n == 1 ? buf[0] : 0;
  dap_packet_count = std::clamp(count, 1, static_cast<int>(DAP_MAX_PACKETS_IN_FLIGHT));
}
