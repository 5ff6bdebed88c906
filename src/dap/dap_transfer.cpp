// The transfer queue: memory and debug-port register accesses packed into DAP_Transfer
// commands, with the AP's CSW and TAR written only when they must change.
#include <algorithm>
#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "deadline.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"

namespace {

enum {
  TRANSFER_TYPE_READ = 0,
  TRANSFER_TYPE_WRITE = 1,
  TRANSFER_TYPE_READBACK = 2,
  TRANSFER_TYPE_REG_READ = 3,
  TRANSFER_TYPE_REG_WRITE = 4,
  // A word read the probe repeats until it matches (value match).
  TRANSFER_TYPE_MATCH = 5,
  // The plain read that ends a value-match wait whose time has run out: its value decides.
  TRANSFER_TYPE_MATCH_LAST = 6,
};

// Access width codes, as the CSW Size field encodes them.
enum { SIZE_BYTE = 0, SIZE_HALF = 1, SIZE_WORD = 2 };

// What each transfer placed in a packet yields when its answer is taken apart.
enum {
  OP_CSW = 1,
  OP_TAR = 2,
  OP_READBACK_WRITE = 3,
  OP_READ = 4,
  OP_WRITE = 5,
  OP_MATCH_MASK = 6,
  OP_MATCH = 7,
};

// DAP_Transfer request bytes: APnDP in bit 0, RnW in bit 1, A[3:2] in bits 2-3.
constexpr uint8_t REQ_AP_WRITE_CSW = 0x01;
constexpr uint8_t REQ_AP_WRITE_TAR = 0x05;
constexpr uint8_t REQ_AP_WRITE_DRW = 0x0D;
constexpr uint8_t REQ_AP_READ_DRW = 0x0F;
constexpr uint8_t REQ_RNW = 0x02;
// Value match: a read with this bit carries the value it waits for; a write with the mask bit
// sets the probe's match mask instead of a register.
constexpr uint8_t REQ_MATCH_VALUE = 0x10;
constexpr uint8_t REQ_MATCH_MASK = 0x20;

// DP registers named by register requests.
constexpr uint8_t DP_DPIDR = 0x00;
constexpr uint8_t DP_CTRL_STAT = 0x04;

// CSW: DbgSwEnable and the Prot bits of a privileged data access, plus AddrInc and Size.
constexpr uint32_t CSW_BASE = 0xA3000000;
constexpr uint32_t CSW_ADDRINC_SINGLE = 0x10;

// TAR is only guaranteed to increment within a 1 KB block: a run crossing into the next block
// gets a fresh TAR write.
constexpr uint32_t TAR_BLOCK_MASK = 0x3FF;

// The transfer response byte that means every transfer was acknowledged OK, and the bit the
// probe adds when a value-match read ran out of match retries (the packet stopped there).
constexpr uint8_t TRANSFER_ACK_OK = 1;
constexpr uint8_t TRANSFER_MISMATCH = 0x10;
// The acknowledge bits of that byte, and the FAULT acknowledge.
constexpr uint8_t TRANSFER_ACK_MASK = 0x07;
constexpr uint8_t TRANSFER_ACK_FAULT = 4;

// The most transfers one DAP_Transfer command counts.
constexpr int MAX_TRANSFERS_PER_PACKET = 255;

// Room for the largest packet (1024 bytes) and the request added beyond it before it is taken out.
constexpr int DAP_BUF_SIZE = 1088;

struct dap_request_t {
  uint8_t type;
  uint8_t size;
  uint32_t addr;
  uint32_t data;  // for a value match: the value waited for
  uint32_t mask;  // for a value match: the bits compared
  int32_t timeout_ms;  // for a value match: how long it may wait, and what it waits for
  const char *what;
};

dap_request_t dap_request[TRANSFER_SIZE];
int dap_request_count = 0;

uint32_t dap_response[TRANSFER_SIZE];
int dap_response_count = 0;

uint8_t dap_buf[DAP_BUF_SIZE];
int dap_buf_size = 0;
uint8_t dap_ops[DAP_BUF_SIZE];
int dap_ops_size = 0;
int dap_response_size = 0;

uint32_t dap_csw = 0;
uint32_t dap_address = 0;
bool dap_set_address = true;
int dap_address_inc = 0;
// The probe's match mask as this call has set it (valid only once set within the call).
uint32_t dap_match_mask = 0;
bool dap_match_mask_set = false;
// Whether the packet being built holds a value-match read: such a packet is the last in flight.
bool dap_packet_matches = false;
// Whether the request being packed is followed by an access of its size at the next address.
bool dap_next_continues = false;

// A value-match wait that has run out of match retries at least once: which request, and since when.
int dap_waiting_request = -1;
target_deadline_t dap_wait_deadline = {};
// Set by receive_packet when a value-match read stopped its packet: the request to send again from.
int dap_mismatch_request = -1;

// What a FAULT answer means at this point of the run, added to the transfer error (null: nothing).
const char *dap_fault_note = nullptr;

// Set while the packet of a write that resets the chip is out: an answer whose transfers were
// all acknowledged is taken whatever its last status says.
bool dap_write_resets = false;

void append_request(uint8_t type, uint8_t size, uint32_t addr, uint32_t data) {
  ALWAYS_ASSERT(dap_request_count < TRANSFER_SIZE);
  dap_request[dap_request_count++] = dap_request_t{type, size, addr, data, 0, 0, nullptr};
}

void append_transfer(uint8_t request, uint8_t op) {
  dap_buf[dap_buf_size++] = request;
  dap_ops[dap_ops_size++] = op;
}

void append_transfer_data(uint8_t request, uint32_t data, uint8_t op) {
  append_transfer(request, op);
  put_le32(dap_buf + dap_buf_size, data);
  dap_buf_size += 4;
}

// Moves narrow write data onto the byte lanes of its address.
uint32_t to_lanes(uint8_t size, uint32_t addr, uint32_t data) {
  if (size == SIZE_HALF) return data << (8 * (addr & 2));
  if (size == SIZE_BYTE) return data << (8 * (addr & 3));
  return data;
}

// Takes a narrow read's value out of the lanes of its address.
uint32_t from_lanes(const dap_request_t &req, uint32_t word) {
  if (req.type == TRANSFER_TYPE_REG_READ) return word;
  if (req.size == SIZE_HALF) return (word >> (8 * (req.addr & 2))) & 0xFFFF;
  if (req.size == SIZE_BYTE) return (word >> (8 * (req.addr & 3))) & 0xFF;
  return word;
}

// The value-match read: CSW without address increment (the probe repeats the read, and TAR must
// stay), the mask when it changes, then the read carrying the value it waits for.
void add_match_request(const dap_request_t &req) {
  uint32_t csw = CSW_BASE | SIZE_WORD;
  if (csw != dap_csw) {
    append_transfer_data(REQ_AP_WRITE_CSW, csw, OP_CSW);
    dap_csw = csw;
  }
  if (dap_set_address || req.addr != dap_address) {
    append_transfer_data(REQ_AP_WRITE_TAR, req.addr, OP_TAR);
    dap_set_address = false;
  }
  if (!dap_match_mask_set || dap_match_mask != req.mask) {
    append_transfer_data(REQ_MATCH_MASK, req.mask, OP_MATCH_MASK);
    dap_match_mask = req.mask;
    dap_match_mask_set = true;
  }
  append_transfer_data(REQ_AP_READ_DRW | REQ_MATCH_VALUE, req.data, OP_MATCH);
  dap_address = req.addr;
  dap_address_inc = 0;
  dap_packet_matches = true;
}

void add_memory_request(const dap_request_t &req) {
  if (req.type == TRANSFER_TYPE_MATCH) {
    add_match_request(req);
    return;
  }
  bool readback = req.type == TRANSFER_TYPE_READBACK;
  // An access that no access at the next address follows needs no increment: where CSW is
  // already without it (after a value-match read, say), it stays so and is not rewritten.
  uint32_t csw_fixed = CSW_BASE | req.size;
  bool fixed = readback || (!dap_next_continues && dap_csw == csw_fixed);
  uint32_t csw = fixed ? csw_fixed : csw_fixed | CSW_ADDRINC_SINGLE;
  dap_address_inc = fixed ? 0 : 1 << req.size;

  if (csw != dap_csw) {
    append_transfer_data(REQ_AP_WRITE_CSW, csw, OP_CSW);
    dap_csw = csw;
  }

  if (dap_set_address || req.addr != dap_address || (req.addr & TAR_BLOCK_MASK) == 0) {
    append_transfer_data(REQ_AP_WRITE_TAR, req.addr, OP_TAR);
    dap_set_address = false;
  }

  uint32_t lanes = to_lanes(req.size, req.addr, req.data);
  if (req.type == TRANSFER_TYPE_READ) {
    append_transfer(REQ_AP_READ_DRW, OP_READ);
    dap_response_size += 4;
  } else if (req.type == TRANSFER_TYPE_WRITE) {
    append_transfer_data(REQ_AP_WRITE_DRW, lanes, OP_WRITE);
  } else if (req.type == TRANSFER_TYPE_MATCH_LAST) {
    append_transfer(REQ_AP_READ_DRW, OP_READ);
    dap_response_size += 4;
    dap_packet_matches = true;
  } else {
    append_transfer_data(REQ_AP_WRITE_DRW, lanes, OP_READBACK_WRITE);
    append_transfer(REQ_AP_READ_DRW, OP_READ);
    dap_response_size += 4;
  }

  dap_address = req.addr + static_cast<uint32_t>(dap_address_inc);
}

void add_register_request(const dap_request_t &req) {
  uint8_t request = static_cast<uint8_t>(req.addr);
  if (req.type == TRANSFER_TYPE_REG_WRITE) {
    append_transfer_data(request, req.data, OP_WRITE);
  } else {
    append_transfer(request | REQ_RNW, OP_READ);
    dap_response_size += 4;
  }
}

bool is_plain_access(const dap_request_t &r) {
  return r.type == TRANSFER_TYPE_READ || r.type == TRANSFER_TYPE_WRITE;
}

// Whether queued request i + 1 is a plain access of request i's size right after it.
bool continues(int i) {
  if (i + 1 >= dap_request_count) return false;
  const dap_request_t &a = dap_request[i], &b = dap_request[i + 1];
  return is_plain_access(a) && is_plain_access(b) && a.size == b.size && b.addr == a.addr + (1u << a.size);
}

void add_request(const dap_request_t &req) {
  if (req.type == TRANSFER_TYPE_REG_READ || req.type == TRANSFER_TYPE_REG_WRITE)
    add_register_request(req);
  else
    add_memory_request(req);
}

void start_packet() {
  dap_buf[0] = ID_DAP_TRANSFER;
  dap_buf[1] = static_cast<uint8_t>(dap_jtag_index);
  dap_buf[2] = 0;  // transfer count, filled in when sending
  dap_buf_size = 3;
  dap_ops_size = 0;
  dap_response_size = 2;
  dap_packet_matches = false;
}

// A packet sent whose answer has not been read: what the answer must hold and which results
// it yields.
struct sent_packet_t {
  int first;  // queue index of the first request it carries
  int ops_size;
  int response_size;
  uint8_t ops[MAX_TRANSFERS_PER_PACKET];
};

// Whether an answer that stopped after count transfers with status is a value-match read that
// ran out of match retries: the transfer it stopped at is a match read and everything before it
// was acknowledged.
bool stopped_at_match(const sent_packet_t &sent, int count, int status) {
  return status == (TRANSFER_ACK_OK | TRANSFER_MISMATCH) && count >= 0 && count < sent.ops_size &&
         sent.ops[count] == OP_MATCH;
}

// Packets in flight, oldest first, in a ring.
sent_packet_t dap_sent[DAP_MAX_PACKETS_IN_FLIGHT];
int dap_sent_first = 0;
int dap_sent_count = 0;

// The answer being taken apart: a packet's answer, read while the next packet is built in dap_buf.
uint8_t dap_answer[DAP_BUF_SIZE];

void receive_packet();

// Sends the packet being built, carrying the requests from first on, without waiting for its answer.
void send_packet(int first) {
  ALWAYS_ASSERT(dap_sent_count < DAP_MAX_PACKETS_IN_FLIGHT);
  dap_buf[2] = static_cast<uint8_t>(dap_ops_size);
  if (!dbg_dap_send(dap_buf, dap_buf_size)) {
    // The answers of the packets before it come first: one of them may be the first failure.
    while (dap_sent_count > 0) receive_packet();
    dbg_send_failed();
  }

  sent_packet_t &sent = dap_sent[(dap_sent_first + dap_sent_count) % DAP_MAX_PACKETS_IN_FLIGHT];
  sent.first = first;
  sent.ops_size = dap_ops_size;
  sent.response_size = dap_response_size;
  memcpy(sent.ops, dap_ops, static_cast<size_t>(dap_ops_size));
  dap_sent_count++;
}

// Reads the answer of the oldest packet in flight and stores one result per request it carried.
void receive_packet() {
  ALWAYS_ASSERT(dap_sent_count > 0);
  const sent_packet_t &sent = dap_sent[dap_sent_first];
  dap_sent_first = (dap_sent_first + 1) % DAP_MAX_PACKETS_IN_FLIGHT;
  dap_sent_count--;

  int n = dbg_dap_receive(dap_answer, DAP_BUF_SIZE, ID_DAP_TRANSFER);

  // The answer: transfers executed, the last transfer's acknowledge, one word per read. Every
  // byte is checked to have arrived before it is used; a missing byte is reported as 0. A
  // failed answer ends the run once the answers of the packets sent after it are drained.
  int count = n >= 1 ? dap_answer[0] : 0;
  int status = n >= 2 ? dap_answer[1] : 0;
  // A value-match read that did not match in time stops its packet: the transfers before it ran
  // (their reads are in the answer), it and the ones after it did not. That is no failure.
  int executed = sent.ops_size;
  int expected_size = sent.response_size;
  bool mismatch = stopped_at_match(sent, count, status);
  if (mismatch) {
    executed = count;
    expected_size = 2;
    for (int i = 0; i < executed; i++) {
      if (sent.ops[i] == OP_READ) expected_size += 4;
    }
  }
  bool reset_after_write = dap_write_resets && count == sent.ops_size;
  if ((!mismatch && !reset_after_write && (count != sent.ops_size || status != TRANSFER_ACK_OK)) ||
      n < expected_size) {
    dap_sent_count = 0;
    dbg_drain();
    if ((status & TRANSFER_ACK_MASK) == TRANSFER_ACK_FAULT && dap_fault_note)
      error_exit("invalid response during transfer (count = %d/%d, status = %d) (%s)", count, sent.ops_size, status,
                 dap_fault_note);
    error_exit("invalid response during transfer (count = %d/%d, status = %d)", count, sent.ops_size, status);
  }

  const uint8_t *word = dap_answer + 2;
  int k = sent.first;
  ALWAYS_ASSERT(k == dap_response_count);
  for (int i = 0; i < executed; i++) {
    if (sent.ops[i] == OP_READ) {
      dap_response[k] = from_lanes(dap_request[k], get_le32(word));
      word += 4;
      k++;
    } else if (sent.ops[i] == OP_WRITE) {
      dap_response[k] = dap_request[k].data;
      k++;
    } else if (sent.ops[i] == OP_MATCH) {
      dap_response[k] = dap_request[k].data;
      k++;
    }
  }
  dap_response_count = k;
  if (mismatch) {
    // Only the newest packet in flight can hold a value-match read.
    ALWAYS_ASSERT(dap_sent_count == 0);
    dap_mismatch_request = k;
  }
}

// A value-match read at request k stopped its packet. Until its deadline the read and what
// follows it are sent again; once the time is up, one plain read of the word decides.
void handle_mismatch(int k) {
  dap_request_t &req = dap_request[k];
  if (dap_waiting_request != k) {
    dap_waiting_request = k;
    dap_wait_deadline = target_deadline_start(req.timeout_ms, req.what);
  }
  if (target_deadline_passed(dap_wait_deadline)) req.type = TRANSFER_TYPE_MATCH_LAST;
}

// The plain read that ended a value-match wait at request k: the wait is over if it matches.
void finish_last_read(int k) {
  dap_request_t &req = dap_request[k];
  uint32_t value = dap_response[k];
  if ((value & req.mask) != req.data) target_deadline_fail(dap_wait_deadline, value);
  dap_response[k] = req.data;
  req.type = TRANSFER_TYPE_MATCH;
}

}  // namespace

void dap_read_byte_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_BYTE, addr, 0); }
void dap_read_half_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_HALF, addr, 0); }
void dap_read_word_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_WORD, addr, 0); }

void dap_read_word_match_req(uint32_t addr, uint32_t mask, uint32_t expected, int32_t timeout_ms,
                             const char *what) {
  ALWAYS_ASSERT((expected & ~mask) == 0);
  ALWAYS_ASSERT(dap_request_count < TRANSFER_SIZE);
  dap_request[dap_request_count++] =
      dap_request_t{TRANSFER_TYPE_MATCH, SIZE_WORD, addr, expected, mask, timeout_ms, what};
}

void dap_write_byte_req(uint32_t addr, uint32_t data) { append_request(TRANSFER_TYPE_WRITE, SIZE_BYTE, addr, data); }
void dap_write_half_req(uint32_t addr, uint32_t data) { append_request(TRANSFER_TYPE_WRITE, SIZE_HALF, addr, data); }
void dap_write_word_req(uint32_t addr, uint32_t data) { append_request(TRANSFER_TYPE_WRITE, SIZE_WORD, addr, data); }

void dap_reg_write_req(uint8_t reg, uint32_t value) { append_request(TRANSFER_TYPE_REG_WRITE, SIZE_WORD, reg, value); }

void dap_read_idcode_req() { append_request(TRANSFER_TYPE_REG_READ, SIZE_WORD, DP_DPIDR, 0); }

// Drops the power-up requests, sending everything queued before it too.
void dap_clear_pwrup_req() {
  dap_reg_write_req(DP_CTRL_STAT, 0);
  dap_transfer();
}

void dap_readback_req() {
  ALWAYS_ASSERT(dap_request_count > 0);
  ALWAYS_ASSERT(dap_request[dap_request_count-1].type == TRANSFER_TYPE_WRITE);
  dap_request[dap_request_count - 1].type = TRANSFER_TYPE_READBACK;
}

// Packs the queue into packets and sends them, keeping up to dap_packet_count of them
// outstanding: the next packet is built and sent before the answer of the one before it is
// read. Packets are built from the queue and the CSW and TAR caches alone, never from an
// answer, so they are the same whatever the count.
//
// A packet holding a value-match read is the last in flight: its answer is read before the next
// packet leaves, because a mismatch stops it and the requests from the match on are sent again
// (with CSW, TAR and the mask written afresh).
void dap_set_fault_note(const char *note) { dap_fault_note = note; }

void dap_transfer() {
  dap_response_count = 0;
  dap_begin_call();
  dap_waiting_request = -1;
  int in_flight = dap_in_flight_limit();

  int next = 0;
  while (next < dap_request_count) {
    next = dap_pack_and_send(next, dap_request_count);
    if (dap_packet_matches) {
      dap_mismatch_request = -1;
      while (dap_sent_count > 0) receive_packet();
      if (dap_mismatch_request >= 0) {
        next = dap_mismatch_request;
        handle_mismatch(next);
        dap_csw = 0;
        dap_set_address = true;
        dap_match_mask_set = false;
      } else if (dap_request[next - 1].type == TRANSFER_TYPE_MATCH_LAST) {
        finish_last_read(next - 1);
      }
    } else if (dap_sent_count == in_flight) {
      receive_packet();
    }
  }
  while (dap_sent_count > 0) receive_packet();

  dap_request_count = 0;
}

// ---- The queue's pieces, for transfers that keep packets in flight across blocks ----

void dap_begin_call() {
  dap_csw = 0;  // CSW is written again in every call
  dap_match_mask_set = false;
}

int dap_in_flight_limit() { return std::clamp(dap_packet_count, 1, static_cast<int>(DAP_MAX_PACKETS_IN_FLIGHT)); }

int dap_pack_and_send(int next, int end) {
  start_packet();
  int i = next;
  for (; i < end; i++) {
    int packet_size = dbg_get_packet_size();
    int saved_buf_size = dap_buf_size, saved_ops_size = dap_ops_size, saved_response_size = dap_response_size;
    uint32_t saved_csw = dap_csw, saved_address = dap_address;
    int saved_address_inc = dap_address_inc;
    bool saved_set_address = dap_set_address;
    bool saved_matches = dap_packet_matches;
    uint32_t saved_mask = dap_match_mask;
    bool saved_mask_set = dap_match_mask_set;

    dap_next_continues = continues(i);
    add_request(dap_request[i]);

    if (dap_buf_size > packet_size || dap_response_size > packet_size || dap_ops_size > MAX_TRANSFERS_PER_PACKET) {
      dap_packet_matches = saved_matches;
      dap_match_mask = saved_mask;
      dap_match_mask_set = saved_mask_set;
      dap_buf_size = saved_buf_size;
      dap_ops_size = saved_ops_size;
      dap_response_size = saved_response_size;
      dap_csw = saved_csw;
      dap_address = saved_address;
      dap_address_inc = saved_address_inc;
      dap_set_address = saved_set_address;
      break;
    }
    // The read that ends a timed-out wait ends its packet: what follows waits for its value.
    if (dap_request[i].type == TRANSFER_TYPE_MATCH_LAST) {
      i++;
      break;
    }
  }
  ALWAYS_ASSERT(i > next);  // a request always fits in an empty packet
  send_packet(next);
  return i;
}

int dap_packets_in_flight() { return dap_sent_count; }

void dap_receive_oldest() { receive_packet(); }

int dap_responses_ready() { return dap_response_count; }

int dap_queued_requests() { return dap_request_count; }

void dap_reset_queue() {
  ALWAYS_ASSERT(dap_sent_count == 0);
  dap_request_count = 0;
  dap_response_count = 0;
}

uint32_t dap_get_response(int index) {
  ALWAYS_ASSERT(index >= 0);
  ALWAYS_ASSERT(index < dap_response_count);
  return dap_response[index];
}

uint32_t dap_read_byte(uint32_t addr) {
  dap_read_byte_req(addr);
  dap_transfer();
  return dap_get_response(0);
}

uint32_t dap_read_half(uint32_t addr) {
  dap_read_half_req(addr);
  dap_transfer();
  return dap_get_response(0);
}

uint32_t dap_read_word(uint32_t addr) {
  dap_read_word_req(addr);
  dap_transfer();
  return dap_get_response(0);
}

void dap_write_word_resetting(uint32_t addr, uint32_t data) {
  dap_transfer();
  dap_write_word_req(addr, data);
  dap_write_resets = true;
  dap_transfer();
  dap_write_resets = false;
  dap_set_address = true;  // the reset leaves TAR unknown
}

void dap_write_byte(uint32_t addr, uint32_t data) {
  dap_write_byte_req(addr, data & 0xFF);
  dap_transfer();
}

void dap_write_half(uint32_t addr, uint32_t data) {
  dap_write_half_req(addr, data & 0xFFFF);
  dap_transfer();
}

void dap_write_word(uint32_t addr, uint32_t data) {
  dap_write_word_req(addr, data);
  dap_transfer();
}

#ifdef VORN_FUZZ
void dap_transfer_fuzz_reset() {
  dap_request_count = 0;
  dap_response_count = 0;
  dap_csw = 0;
  dap_address = 0;
  dap_set_address = true;
  dap_address_inc = 0;
  dap_sent_first = 0;
  dap_sent_count = 0;
  dap_match_mask_set = false;
  dap_waiting_request = -1;
  dap_mismatch_request = -1;
  dap_fault_note = nullptr;
}
#endif
