// The JTAG engine: TCK cycles queued one by one and sent as DAP_JTAG_Sequence commands, runs of
// equal TMS and capture settings packed into sequences of up to 64 cycles; TAP-level operations
// that start and end in Run-Test/Idle.
#include <algorithm>
#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"

namespace {

// Sequence info byte: bits 0-5 the cycle count (0 means 64), bit 6 TMS, bit 7 capture TDO.
constexpr uint8_t INFO_TMS = 0x40;
constexpr uint8_t INFO_TDO_CAPTURE = 0x80;
constexpr int MAX_CYCLES_PER_SEQUENCE = 64;

// The count byte of a DAP_JTAG_Sequence command.
constexpr int MAX_SEQUENCES_PER_PACKET = 255;

constexpr int JTAG_PACKET_BUF_SIZE = 1024;
constexpr int DAP_JTAG_REQUEST_SIZE = 65536;

// DAP_JTAG_Configure is built in a buffer of this size: the count byte and one IR length each.
constexpr int JTAG_CONFIGURE_BUF_SIZE = 32;
constexpr int JTAG_CONFIGURE_MAX_DEVICES = JTAG_CONFIGURE_BUF_SIZE - 2;

struct jtag_entry_t {
  uint8_t info;
  uint8_t tdi;
};

jtag_entry_t dap_jtag_request[DAP_JTAG_REQUEST_SIZE];
int dap_jtag_request_count = 0;
// Capturing cycles among the queued ones: the capture index the next one will have.
int dap_jtag_queued_captures = 0;

// One bit per queue entry: captures can never outgrow it.
uint8_t dap_jtag_response_buf[DAP_JTAG_REQUEST_SIZE / 8];
int dap_jtag_response_count = 0;

int bytes_for_bits(int bits) { return (bits + 7) / 8; }

void queue_cycle(uint8_t info, int tdi) {
  ALWAYS_ASSERT(dap_jtag_request_count < DAP_JTAG_REQUEST_SIZE);
  dap_jtag_request[dap_jtag_request_count++] = jtag_entry_t{info, static_cast<uint8_t>(tdi ? 1 : 0)};
  if (info & INFO_TDO_CAPTURE) dap_jtag_queued_captures++;
}

void append_capture_bit(int bit) {
  int k = dap_jtag_response_count++;
  if (bit) dap_jtag_response_buf[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
}

// One DAP_JTAG_Sequence command being built.
struct jtag_packet_t {
  uint8_t buf[JTAG_PACKET_BUF_SIZE];
  int size;
  int sequences;
  int room;
  int capture_cycles[MAX_SEQUENCES_PER_PACKET];  // cycle count of each capturing sequence
  int captures;
};

jtag_packet_t jtag_packet;

void start_jtag_packet() {
  jtag_packet.buf[0] = ID_DAP_JTAG_SEQUENCE;
  jtag_packet.buf[1] = 0;  // sequence count, filled in when sending
  jtag_packet.size = 2;
  jtag_packet.sequences = 0;
  jtag_packet.room = dbg_get_packet_size() - 3;
  jtag_packet.captures = 0;
}

// Adds one sequence for the run of equal entries starting at first; returns the entries consumed.
int add_sequence(int first) {
  uint8_t info = dap_jtag_request[first].info;
  int limit = std::min({dap_jtag_request_count - first, MAX_CYCLES_PER_SEQUENCE, jtag_packet.room * 8});
  int n = 1;
  while (n < limit && dap_jtag_request[first + n].info == info) n++;

  uint8_t *p = jtag_packet.buf + jtag_packet.size;
  p[0] = static_cast<uint8_t>(info | (n % MAX_CYCLES_PER_SEQUENCE));
  int data_bytes = bytes_for_bits(n);
  memset(p + 1, 0, static_cast<size_t>(data_bytes));
  for (int k = 0; k < n; k++)
    if (dap_jtag_request[first + k].tdi) p[1 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));

  jtag_packet.size += 1 + data_bytes;
  jtag_packet.sequences++;
  jtag_packet.room -= 1 + data_bytes;
  if (info & INFO_TDO_CAPTURE) jtag_packet.capture_cycles[jtag_packet.captures++] = n;
  return n;
}

// A packet sent whose answer has not been read: the cycle counts of its capturing sequences.
struct sent_jtag_packet_t {
  int capture_cycles[MAX_SEQUENCES_PER_PACKET];
  int captures;
};

// Packets in flight, oldest first, in a ring.
sent_jtag_packet_t jtag_sent[DAP_MAX_PACKETS_IN_FLIGHT];
int jtag_sent_first = 0;
int jtag_sent_count = 0;

// The answer being taken apart while the next packet is built.
uint8_t jtag_answer[JTAG_PACKET_BUF_SIZE];

void receive_jtag_packet();

// Sends the packet without waiting for its answer.
void send_jtag_packet() {
  ALWAYS_ASSERT(jtag_sent_count < DAP_MAX_PACKETS_IN_FLIGHT);
  jtag_packet.buf[1] = static_cast<uint8_t>(jtag_packet.sequences);
  if (!dbg_dap_send(jtag_packet.buf, jtag_packet.size)) {
    // The answers of the packets before it come first: one of them may be the first failure.
    while (jtag_sent_count > 0) receive_jtag_packet();
    dbg_send_failed();
  }

  sent_jtag_packet_t &sent = jtag_sent[(jtag_sent_first + jtag_sent_count) % DAP_MAX_PACKETS_IN_FLIGHT];
  memcpy(sent.capture_cycles, jtag_packet.capture_cycles, sizeof(int) * static_cast<size_t>(jtag_packet.captures));
  sent.captures = jtag_packet.captures;
  jtag_sent_count++;
}

// Reads the answer of the oldest packet in flight and appends the TDO bits of its capturing
// sequences to the capture buffer.
void receive_jtag_packet() {
  ALWAYS_ASSERT(jtag_sent_count > 0);
  const sent_jtag_packet_t &sent = jtag_sent[jtag_sent_first];
  jtag_sent_first = (jtag_sent_first + 1) % DAP_MAX_PACKETS_IN_FLIGHT;
  jtag_sent_count--;

  int expected = 1;  // the status, then the TDO bytes of each capturing sequence
  for (int i = 0; i < sent.captures; i++) expected += bytes_for_bits(sent.capture_cycles[i]);

  int n = dbg_dap_receive(jtag_answer, JTAG_PACKET_BUF_SIZE, ID_DAP_JTAG_SEQUENCE);
  if (n < expected || jtag_answer[0] != DAP_OK) {
    jtag_sent_count = 0;
    dbg_drain();
    error_exit("JTAG_SEQUENCE failed");
  }

  const uint8_t *tdo = jtag_answer + 1;
  for (int i = 0; i < sent.captures; i++) {
    int cycles = sent.capture_cycles[i];
    for (int k = 0; k < cycles; k++) append_capture_bit((tdo[k / 8] >> (k % 8)) & 1);
    tdo += bytes_for_bits(cycles);
  }
}

// Queues a state move or shift: cycles of the given TMS bits (bit i for cycle i) with TDI low.
void queue_tms(uint32_t tms_bits, int count) {
  for (int i = 0; i < count; i++) dap_jtag_clk(0, (tms_bits >> i) & 1);
}

}  // namespace

void dap_jtag_clk(int tdi, int tms) { queue_cycle(tms ? INFO_TMS : 0, tdi); }

void dap_jtag_clk_read(int tdi, int tms) { queue_cycle(INFO_TDO_CAPTURE | (tms ? INFO_TMS : 0), tdi); }

void dap_jtag_idle(int count) {
  for (int i = 0; i < count; i++) dap_jtag_clk(0, 0);
}

// Test-Logic-Reset from any state, then Run-Test/Idle.
void dap_jtag_reset() {
  for (int i = 0; i < 16; i++) dap_jtag_clk(0, 1);
  dap_jtag_clk(0, 0);
}

void dap_jtag_write_ir(uint32_t ir, int bits) {
  ALWAYS_ASSERT(bits >= 1 && bits <= 32);
  queue_tms(0x3, 4);  // Select-DR-Scan, Select-IR-Scan, Capture-IR, Shift-IR
  for (int i = 0; i < bits; i++) dap_jtag_clk((ir >> i) & 1, i == bits - 1);
  queue_tms(0x1, 2);  // Update-IR, Run-Test/Idle
}

void dap_jtag_write_dr(const uint8_t *data, int bits) {
  ALWAYS_ASSERT(bits >= 1);
  queue_tms(0x1, 3);  // Select-DR-Scan, Capture-DR, Shift-DR
  for (int i = 0; i < bits; i++) dap_jtag_clk((data[i / 8] >> (i % 8)) & 1, i == bits - 1);
  queue_tms(0x1, 2);  // Update-DR, Run-Test/Idle
}

int dap_jtag_read_dr_req(int bits) {
  ALWAYS_ASSERT(bits >= 1);
  int first = dap_jtag_queued_captures;
  queue_tms(0x1, 3);
  for (int i = 0; i < bits; i++) dap_jtag_clk_read(0, i == bits - 1);
  queue_tms(0x1, 2);
  return first;
}

void dap_jtag_read_dr(uint8_t *data, int bits) {
  dap_jtag_read_dr_req(bits);
  dap_jtag_read(0, data, bits);
}

int dap_jtag_queue_room() { return DAP_JTAG_REQUEST_SIZE - dap_jtag_request_count; }

void dap_jtag_flush() {
  if (dap_jtag_request_count == 0) return;

  dap_jtag_response_count = 0;
  memset(dap_jtag_response_buf, 0, sizeof(dap_jtag_response_buf));

  // Up to dap_packet_count packets outstanding: the next one is built and sent before the
  // answer of the one before it is read; the packets do not depend on the answers.
  int in_flight = std::clamp(dap_packet_count, 1, static_cast<int>(DAP_MAX_PACKETS_IN_FLIGHT));
  int next = 0;
  while (next < dap_jtag_request_count) {
    start_jtag_packet();
    do {
      next += add_sequence(next);
    } while (next < dap_jtag_request_count && jtag_packet.room > 1 &&
             jtag_packet.sequences < MAX_SEQUENCES_PER_PACKET);
    send_jtag_packet();
    if (jtag_sent_count == in_flight) receive_jtag_packet();
  }
  while (jtag_sent_count > 0) receive_jtag_packet();

  dap_jtag_request_count = 0;
  dap_jtag_queued_captures = 0;
}

void dap_jtag_read(int index, uint8_t *data, int count) {
  if (dap_jtag_request_count > 0) dap_jtag_flush();
  ALWAYS_ASSERT(index >= 0);
  for (int j = 0; j < count; j++, index++) {
    ALWAYS_ASSERT(index < dap_jtag_response_count);
    int bit = (dap_jtag_response_buf[index / 8] >> (index % 8)) & 1;
    if (j % 8 == 0) data[j / 8] = 0;
    data[j / 8] |= static_cast<uint8_t>(bit << (j % 8));
  }
}

int dap_jtag_scan_chain(uint32_t *idcodes, int max) {
  dap_jtag_reset();
  // Select-DR-Scan, Capture-DR, Shift-DR, with TDI high so that ones follow the chain's output.
  dap_jtag_clk(1, 1);
  dap_jtag_clk(1, 0);
  dap_jtag_clk(1, 0);

  int j = 0;
  while (j < max) {
    for (int i = 0; i < 32; i++) dap_jtag_clk_read(0, 0);
    uint8_t word[4];
    dap_jtag_read(0, word, 32);
    idcodes[j] = get_le32(word);
    if (idcodes[j] == 0) break;
    j++;
  }

  // Exit1-DR, Update-DR, Run-Test/Idle: sent with the next flush.
  dap_jtag_clk(1, 1);
  dap_jtag_clk(1, 1);
  dap_jtag_clk(1, 0);
  return j;
}

void dap_jtag_configure(int count, const int *ir_lengths) {
  ALWAYS_ASSERT(count >= 0 && count <= JTAG_CONFIGURE_MAX_DEVICES);
  uint8_t buf[JTAG_CONFIGURE_BUF_SIZE] = {ID_DAP_JTAG_CONFIGURE, static_cast<uint8_t>(count)};
  for (int i = 0; i < count; i++) buf[2 + i] = static_cast<uint8_t>(ir_lengths[i]);
  dap_cmd_expect(buf, JTAG_CONFIGURE_BUF_SIZE, count + 2, DAP_OK, "JTAG_CONFIGURE failed");
}

#ifdef VORN_FUZZ
void dap_jtag_fuzz_reset() {
  dap_jtag_request_count = 0;
  dap_jtag_queued_captures = 0;
  dap_jtag_response_count = 0;
  memset(dap_jtag_response_buf, 0, sizeof(dap_jtag_response_buf));
  jtag_sent_first = 0;
  jtag_sent_count = 0;
}
#endif
