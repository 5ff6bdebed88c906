// The transfer queue: memory and debug-port register accesses packed into DAP_Transfer
// commands, with the AP's CSW and TAR written only when they must change.
#include "console.h"
#include "dap/dap.h"
#include "dap/dap_private.h"
#include "dbg/dbg.h"

namespace {

enum {
  TRANSFER_TYPE_READ = 0,
  TRANSFER_TYPE_WRITE = 1,
  TRANSFER_TYPE_READBACK = 2,
  TRANSFER_TYPE_REG_READ = 3,
  TRANSFER_TYPE_REG_WRITE = 4,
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
};

// DAP_Transfer request bytes: APnDP in bit 0, RnW in bit 1, A[3:2] in bits 2-3.
constexpr uint8_t REQ_AP_WRITE_CSW = 0x01;
constexpr uint8_t REQ_AP_WRITE_TAR = 0x05;
constexpr uint8_t REQ_AP_WRITE_DRW = 0x0D;
constexpr uint8_t REQ_AP_READ_DRW = 0x0F;
constexpr uint8_t REQ_RNW = 0x02;

// DP registers named by register requests.
constexpr uint8_t DP_DPIDR = 0x00;
constexpr uint8_t DP_CTRL_STAT = 0x04;

// CSW: DbgSwEnable and the Prot bits of a privileged data access, plus AddrInc and Size.
constexpr uint32_t CSW_BASE = 0xA3000000;
constexpr uint32_t CSW_ADDRINC_SINGLE = 0x10;

// TAR is only guaranteed to increment within a 1 KB block: a run crossing into the next block
// gets a fresh TAR write.
constexpr uint32_t TAR_BLOCK_MASK = 0x3FF;

// The transfer response byte that means every transfer was acknowledged OK.
constexpr uint8_t TRANSFER_ACK_OK = 1;

// The most transfers one DAP_Transfer command counts.
constexpr int MAX_TRANSFERS_PER_PACKET = 255;

// Room for the largest packet (1024 bytes) and the request added beyond it before it is taken out.
constexpr int DAP_BUF_SIZE = 1088;

struct dap_request_t {
  uint8_t type;
  uint8_t size;
  uint32_t addr;
  uint32_t data;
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

void append_request(uint8_t type, uint8_t size, uint32_t addr, uint32_t data) {
  ALWAYS_ASSERT(dap_request_count < TRANSFER_SIZE);
  dap_request[dap_request_count++] = dap_request_t{type, size, addr, data};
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

void add_memory_request(const dap_request_t &req) {
  bool readback = req.type == TRANSFER_TYPE_READBACK;
  uint32_t csw = CSW_BASE | req.size | (readback ? 0 : CSW_ADDRINC_SINGLE);
  dap_address_inc = readback ? 0 : 1 << req.size;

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
}

// Sends the packet being built and stores one result per request it carried.
void send_packet() {
  dap_buf[2] = static_cast<uint8_t>(dap_ops_size);
  int n = dbg_dap_cmd(dap_buf, DAP_BUF_SIZE, dap_buf_size);

  // The answer: transfers executed, the last transfer's acknowledge, one word per read. Every
  // byte is checked to have arrived before it is used; a missing byte is reported as 0.
  int count = n >= 1 ? dap_buf[0] : 0;
  int status = n >= 2 ? dap_buf[1] : 0;
  if (count != dap_ops_size || status != TRANSFER_ACK_OK || n < dap_response_size)
    error_exit("invalid response during transfer (count = %d/%d, status = %d)", count, dap_ops_size, status);

  const uint8_t *word = dap_buf + 2;
  int k = dap_response_count;
  for (int i = 0; i < dap_ops_size; i++) {
    if (dap_ops[i] == OP_READ) {
      dap_response[k] = from_lanes(dap_request[k], get_le32(word));
      word += 4;
      k++;
    } else if (dap_ops[i] == OP_WRITE) {
      dap_response[k] = dap_request[k].data;
      k++;
    }
  }
  dap_response_count = k;
}

}  // namespace

void dap_read_byte_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_BYTE, addr, 0); }
void dap_read_half_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_HALF, addr, 0); }
void dap_read_word_req(uint32_t addr) { append_request(TRANSFER_TYPE_READ, SIZE_WORD, addr, 0); }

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

void dap_transfer() {
  dap_response_count = 0;
  dap_csw = 0;  // CSW is written again in every call

  int next = 0;
  while (next < dap_request_count) {
    start_packet();
    for (int i = next; i < dap_request_count; i++) {
      int packet_size = dbg_get_packet_size();
      int saved_buf_size = dap_buf_size, saved_ops_size = dap_ops_size, saved_response_size = dap_response_size;
      uint32_t saved_csw = dap_csw, saved_address = dap_address;
      int saved_address_inc = dap_address_inc;
      bool saved_set_address = dap_set_address;

      add_request(dap_request[i]);

      if (dap_buf_size > packet_size || dap_response_size > packet_size || dap_ops_size > MAX_TRANSFERS_PER_PACKET) {
        dap_buf_size = saved_buf_size;
        dap_ops_size = saved_ops_size;
        dap_response_size = saved_response_size;
        dap_csw = saved_csw;
        dap_address = saved_address;
        dap_address_inc = saved_address_inc;
        dap_set_address = saved_set_address;
        break;
      }
    }
    send_packet();
    next = dap_response_count;
  }

  dap_request_count = 0;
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
}
#endif
