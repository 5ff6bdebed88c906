// What the files of the engine share among themselves: little-endian packing and the exchange
// of a command whose answer starts with a status byte.
#pragma once

#include <cstdint>

// CMSIS-DAP command IDs the engine sends.
enum {
  ID_DAP_INFO = 0x00,
  ID_DAP_HOST_STATUS = 0x01,
  ID_DAP_CONNECT = 0x02,
  ID_DAP_DISCONNECT = 0x03,
  ID_DAP_TRANSFER_CONFIGURE = 0x04,
  ID_DAP_TRANSFER = 0x05,
  ID_DAP_RESET_TARGET = 0x0A,
  ID_DAP_SWJ_PINS = 0x10,
  ID_DAP_SWJ_CLOCK = 0x11,
  ID_DAP_SWJ_SEQUENCE = 0x12,
  ID_DAP_SWD_CONFIGURE = 0x13,
  ID_DAP_JTAG_SEQUENCE = 0x14,
  ID_DAP_JTAG_CONFIGURE = 0x15,
  ID_DAP_JTAG_IDCODE = 0x16,
  ID_DAP_SWD_SEQUENCE = 0x1D,
};

enum { DAP_OK = 0x00 };

inline void put_le16(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void put_le32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Sends the request_length bytes of buf (capacity bytes of room for the answer) and ends the run
// with failure_message unless the answer holds at least its first byte and that byte is status.
void dap_cmd_expect(uint8_t *buf, int capacity, int request_length, uint8_t status, const char *failure_message);

// Queues a write of value to the DP or AP register named by its DAP_Transfer request byte
// (APnDP in bit 0, A[3:2] in bits 2-3).
void dap_reg_write_req(uint8_t reg, uint32_t value);

// The transfer queue's pieces, for transfers that keep their packets in flight across blocks
// (dap_read_blocks). Each block is queued after the last, its requests packed as a call of its
// own would pack them (dap_begin_call first), and the answers read in order as the probe's
// packet count requires.
void dap_begin_call();
int dap_in_flight_limit();
// Packs the queued requests from next on (before end) into one packet and sends it; returns the
// first request not in it.
int dap_pack_and_send(int next, int end);
int dap_packets_in_flight();
// Reads the answer of the oldest packet in flight; a failed answer ends the run as in a call.
void dap_receive_oldest();
// Results taken so far (the requests before this index have theirs; dap_get_response reads
// them), and the requests queued.
int dap_responses_ready();
int dap_queued_requests();
// Empties the queue once nothing is in flight.
void dap_reset_queue();

#ifdef VORN_FUZZ
// The fuzz harness starts every input from the engine state of a fresh process.
void dap_transfer_fuzz_reset();
void dap_jtag_fuzz_reset();
#endif
