// The virtual probe's CMSIS-DAP command processor: it answers every command the engine sends
// in the formats of CMSIS-DAP firmware, drives the SWD wire and the JTAG chain, and keeps the
// pins, the clock and the transfer settings as the firmware does.
#include "probe.h"

#include <algorithm>
#include <cstddef>

#include "bench.h"
#include "bench_stats.h"
#include "dap_command.h"
#include "sim_time.h"

namespace sim {

namespace {

enum : uint8_t { DAP_OK = 0x00, DAP_ERROR = 0xFF };
enum : uint8_t { PORT_DISABLED = 0, PORT_SWD = 1, PORT_JTAG = 2 };
enum : uint8_t { CAP_SWD = 0x01, CAP_JTAG = 0x02 };
enum : uint8_t { PIN_SWCLK = 0x01, PIN_SWDIO = 0x02, PIN_TDI = 0x04, PIN_TDO = 0x08, PIN_NTRST = 0x20, PIN_NRESET = 0x80 };
enum : uint8_t { INFO_VENDOR = 1, INFO_PRODUCT = 2, INFO_SERIAL = 3, INFO_FIRMWARE = 4,
                 INFO_CAPABILITIES = 0xF0, INFO_PACKET_COUNT = 0xFE, INFO_PACKET_SIZE = 0xFF };
// DAP_Transfer response bits beyond the ACK.
enum : uint8_t { TRANSFER_MISMATCH = 0x10, TRANSFER_PROTOCOL_ERROR = 0x08 };
// DP RDBUFF read, which returns the result of a posted AP read.
constexpr uint8_t DP_RDBUFF_READ = 0x0C | TRANSFER_RNW;
// The IDCODE instruction DAP_JTAG_IDCODE loads, the Arm JTAG-DP's.
constexpr uint32_t JTAG_IDCODE_INSTRUCTION = 0x0E;

// Firmware defaults until DAP_TransferConfigure and DAP_SWJ_Clock change them.
constexpr uint16_t DEFAULT_WAIT_RETRY = 100;
constexpr uint32_t DEFAULT_CLOCK_HZ = 1000000;

// One SWD transfer on the wire: the request (8 bits), a turnaround and the ACK (3 bits); when
// acknowledged OK the data phase follows, 32 data bits and parity with a turnaround on one side
// (after the data of a read, before the data of a write). Any other ACK ends the transfer with a
// turnaround. The idle cycles of DAP_TransferConfigure follow every OK transfer.
constexpr uint64_t SWD_REQUEST_ACK_CYCLES = 8 + 1 + 3;
constexpr uint64_t SWD_DATA_CYCLES = 33 + 1;
constexpr uint64_t SWD_NO_DATA_CYCLES = 1;

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

unsigned cycles_of(uint8_t info) { return (info & 0x3Fu) ? (info & 0x3Fu) : 64u; }

}  // namespace

class probe_impl {
 public:
  explicit probe_impl(probe &owner) : owner_(owner) {}

  std::vector<uint8_t> execute(const std::vector<uint8_t> &request);

  std::vector<std::unique_ptr<chip>> chips;
  swd_wire wire;
  jtag_chain chain;

  bool nreset = true;
  bool swclk = true;
  bool swdio = true;
  bool tdi = true;
  bool ntrst = true;
  uint32_t clock_hz = DEFAULT_CLOCK_HZ;
  uint8_t port = PORT_DISABLED;
  int led_connect = 0;
  int led_running = 0;

 private:
  std::vector<uint8_t> info(const uint8_t *req);
  std::vector<uint8_t> host_status(const uint8_t *req);
  std::vector<uint8_t> connect(const uint8_t *req);
  std::vector<uint8_t> disconnect();
  std::vector<uint8_t> transfer_configure(const uint8_t *req);
  std::vector<uint8_t> transfer(const uint8_t *req);
  std::vector<uint8_t> transfer_block(const uint8_t *req);
  std::vector<uint8_t> write_abort(const uint8_t *req);
  std::vector<uint8_t> swj_pins(const uint8_t *req);
  std::vector<uint8_t> swj_clock(const uint8_t *req);
  std::vector<uint8_t> swj_sequence(const uint8_t *req);
  std::vector<uint8_t> swd_sequence(const uint8_t *req);
  std::vector<uint8_t> jtag_sequence(const uint8_t *req);
  std::vector<uint8_t> jtag_configure(const uint8_t *req);
  std::vector<uint8_t> jtag_idcode(const uint8_t *req);

  void set_pins(bool new_nreset, bool new_swclk, bool new_swdio);
  uint8_t pin_input() const;
  void spend_cycles(uint64_t cycles);
  // Counts cycles already spent as WAIT retries (bench_stats).
  void count_wait_cycles(uint64_t cycles);

  // The SWD wire: one attempt, and a transfer with the WAIT retries of DAP_TransferConfigure.
  swd_ack wire_attempt(uint8_t request, uint32_t &data);
  uint8_t wire_transfer(uint8_t request, uint32_t &data);
  void wire_clock_out(bool bit);
  bool wire_clock_in();
  // One TCK cycle of the JTAG chain, sharing TMS with SWDIO and TCK with SWCLK.
  bool jtag_clock(bool tms, bool tdi_level);

  probe &owner_;
  uint8_t idle_cycles_ = 0;
  uint16_t wait_retry_ = DEFAULT_WAIT_RETRY;
  uint16_t match_retry_ = 0;
  uint32_t match_mask_ = 0;
  uint8_t swd_config_ = 0;
  std::vector<uint8_t> jtag_ir_lengths_;
  uint64_t pending_ns_ = 0;
  uint64_t wait_ns_ = 0;
};

// ---- Pins and time -------------------------------------------------------------------------

void probe_impl::set_pins(bool new_nreset, bool new_swclk, bool new_swdio) {
  bool changed = new_nreset != nreset || new_swclk != swclk || new_swdio != swdio;
  nreset = new_nreset;
  swclk = new_swclk;
  swdio = new_swdio;
  if (!changed) return;
  for (auto &c : chips) c->on_pins(nreset, swclk, swdio);
}

uint8_t probe_impl::pin_input() const {
  return static_cast<uint8_t>((swclk ? PIN_SWCLK : 0) | (swdio ? PIN_SWDIO : 0) | (tdi ? PIN_TDI : 0) | PIN_TDO |
                              (ntrst ? PIN_NTRST : 0) | (nreset ? PIN_NRESET : 0));
}

void probe_impl::spend_cycles(uint64_t cycles) {
  pending_ns_ += cycles * 1000000000ull / clock_hz;
  spend_wire_us(pending_ns_ / 1000);
  pending_ns_ %= 1000;
}

void probe_impl::count_wait_cycles(uint64_t cycles) {
  wait_ns_ += cycles * 1000000000ull / clock_hz;
  stats().wait_retry_us += wait_ns_ / 1000;
  wait_ns_ %= 1000;
}

// ---- Wire and chain --------------------------------------------------------------------------

swd_ack probe_impl::wire_attempt(uint8_t request, uint32_t &data) {
  spend_cycles(SWD_REQUEST_ACK_CYCLES);
  probe_faults &f = owner_.faults;
  swd_ack ack;
  if (f.no_ack > 0) {
    f.no_ack--;
    ack = swd_ack::none;
  } else if (f.fault > 0) {
    // A FAULT comes from the selected port, which keeps its sticky error as after a real one.
    f.fault--;
    chip *c = wire.selected();
    ack = c ? c->dp.fault() : swd_ack::fault;
  } else if (f.wait > 0) {
    f.wait--;
    ack = swd_ack::wait;
  } else {
    ack = wire.transfer(request & 0x0F, data);
  }
  if (ack == swd_ack::ok) {
    spend_cycles(SWD_DATA_CYCLES + idle_cycles_);
  } else {
    spend_cycles(SWD_NO_DATA_CYCLES);
    if (ack == swd_ack::wait) count_wait_cycles(SWD_REQUEST_ACK_CYCLES + SWD_NO_DATA_CYCLES);
  }
  return ack;
}

uint8_t probe_impl::wire_transfer(uint8_t request, uint32_t &data) {
  unsigned retry = wait_retry_;
  probe_faults &f = owner_.faults;
  swd_ack ack;
  if (f.stall > 0) {
    // Every attempt answered WAIT, each one clocked.
    f.stall--;
    do {
      spend_cycles(SWD_REQUEST_ACK_CYCLES + SWD_NO_DATA_CYCLES);
      count_wait_cycles(SWD_REQUEST_ACK_CYCLES + SWD_NO_DATA_CYCLES);
    } while (retry-- > 0);
    return static_cast<uint8_t>(swd_ack::wait);
  }
  do {
    ack = wire_attempt(request, data);
  } while (ack == swd_ack::wait && retry-- > 0);
  return static_cast<uint8_t>(ack);
}

void probe_impl::wire_clock_out(bool bit) { wire.clock_out(bit); }

bool probe_impl::wire_clock_in() { return wire.clock_in(); }

bool probe_impl::jtag_clock(bool tms, bool tdi_level) { return chain.clock(tms, tdi_level); }

// ---- Commands ----------------------------------------------------------------------------------

std::vector<uint8_t> probe_impl::info(const uint8_t *req) {
  const probe_config &c = owner_.config;
  std::vector<uint8_t> out = {ID_DAP_INFO, 0};
  auto put_string = [&](const std::string &s) {
    if (s.empty()) return;
    // The string with its terminating zero, cut to what one packet and the length byte carry.
    size_t n = std::min({s.size() + 1, static_cast<size_t>(std::max(c.packet_size - 2, 1)), size_t{255}});
    out[1] = static_cast<uint8_t>(n);
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n - 1));
    out.push_back(0);
  };
  switch (req[1]) {
    case INFO_VENDOR: put_string(c.info_vendor); break;
    case INFO_PRODUCT: put_string(c.info_product); break;
    case INFO_SERIAL: put_string(c.info_serial); break;
    case INFO_FIRMWARE: put_string(c.info_firmware); break;
    case INFO_CAPABILITIES: {
      int n = std::clamp(c.capabilities_length, 1, 2);
      out[1] = static_cast<uint8_t>(n);
      out.push_back(c.capabilities);
      if (n == 2) out.push_back(0);
      break;
    }
    case INFO_PACKET_SIZE:
      out[1] = 2;
      out.push_back(static_cast<uint8_t>(c.packet_size));
      out.push_back(static_cast<uint8_t>(c.packet_size >> 8));
      break;
    case INFO_PACKET_COUNT:
      out[1] = 1;
      out.push_back(static_cast<uint8_t>(std::clamp(c.packet_count, 1, 255)));
      break;
    default:
      break;  // not available: length 0
  }
  return out;
}

std::vector<uint8_t> probe_impl::host_status(const uint8_t *req) {
  int state = req[2] & 1;
  switch (req[1]) {
    case 0: led_connect = state; break;
    case 1: led_running = state; break;
    default: return {ID_DAP_HOST_STATUS, DAP_ERROR};
  }
  return {ID_DAP_HOST_STATUS, DAP_OK};
}

std::vector<uint8_t> probe_impl::connect(const uint8_t *req) {
  uint8_t caps = owner_.config.capabilities;
  uint8_t wanted = req[1] == 0 ? static_cast<uint8_t>(PORT_SWD) : req[1];
  uint8_t granted = PORT_DISABLED;
  if (wanted == PORT_SWD && (caps & CAP_SWD)) granted = PORT_SWD;
  if (wanted == PORT_JTAG && (caps & CAP_JTAG)) granted = PORT_JTAG;
  if (granted != PORT_DISABLED) {
    // The firmware drives SWCLK/TCK, SWDIO/TMS and nRESET high when it takes the port.
    port = granted;
    tdi = true;
    ntrst = true;
    set_pins(true, true, true);
  }
  return {ID_DAP_CONNECT, granted};
}

std::vector<uint8_t> probe_impl::disconnect() {
  // The pins are released; the target's pull-ups hold them high.
  port = PORT_DISABLED;
  tdi = true;
  ntrst = true;
  set_pins(true, true, true);
  return {ID_DAP_DISCONNECT, DAP_OK};
}

std::vector<uint8_t> probe_impl::transfer_configure(const uint8_t *req) {
  idle_cycles_ = req[1];
  wait_retry_ = get_u16(req + 2);
  match_retry_ = get_u16(req + 4);
  return {ID_DAP_TRANSFER_CONFIGURE, DAP_OK};
}

// DAP_Transfer over SWD, as the firmware runs it: AP reads are posted on the SW-DP (each
// returns the result of the previous one), so the firmware issues an AP read ahead and collects
// its value with the next AP read or with a DP RDBUFF read; a run that ends with a write is
// checked with an RDBUFF read. The first transfer not acknowledged OK ends the run.
std::vector<uint8_t> probe_impl::transfer(const uint8_t *req) {
  if (port == PORT_DISABLED) return {ID_DAP_TRANSFER, 0, 0};
  // Transfers through a JTAG-DP are not modelled: nothing acknowledges them.
  if (port == PORT_JTAG) return {ID_DAP_TRANSFER, 0, static_cast<uint8_t>(swd_ack::none)};

  std::vector<uint8_t> out = {ID_DAP_TRANSFER, 0, 0};
  const uint8_t *p = req + 3;
  unsigned executed = 0;
  uint8_t response = 0;
  bool post_read = false;
  bool check_write = false;
  uint32_t data = 0;
  bool stopped = false;

  for (unsigned n = 0; n < req[2] && !stopped; n++) {
    uint8_t r = *p++;
    if (r & TRANSFER_RNW) {
      if (post_read) {
        if ((r & (TRANSFER_APNDP | TRANSFER_MATCH_VALUE)) == TRANSFER_APNDP) {
          response = wire_transfer(r, data);  // the previous AP read's value; posts this one
        } else {
          response = wire_transfer(DP_RDBUFF_READ, data);
          post_read = false;
        }
        if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        put_u32(out, data);
      }
      if (r & TRANSFER_MATCH_VALUE) {
        uint32_t match_value = get_u32(p);
        p += 4;
        unsigned match_retry = match_retry_;
        if (r & TRANSFER_APNDP) {
          uint32_t ignored = 0;
          response = wire_transfer(r, ignored);
          if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        }
        do {
          response = wire_transfer(r, data);
          if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        } while ((data & match_mask_) != match_value && match_retry-- > 0);
        if (response == static_cast<uint8_t>(swd_ack::ok) && (data & match_mask_) != match_value)
          response |= TRANSFER_MISMATCH;
        if (response != static_cast<uint8_t>(swd_ack::ok)) break;
      } else if (r & TRANSFER_APNDP) {
        if (!post_read) {
          uint32_t ignored = 0;
          response = wire_transfer(r, ignored);
          if (response != static_cast<uint8_t>(swd_ack::ok)) break;
          post_read = true;
        }
      } else {
        response = wire_transfer(r, data);
        if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        put_u32(out, data);
      }
      check_write = false;
    } else {
      if (post_read) {
        response = wire_transfer(DP_RDBUFF_READ, data);
        if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        put_u32(out, data);
        post_read = false;
      }
      data = get_u32(p);
      p += 4;
      if (r & TRANSFER_MATCH_MASK) {
        match_mask_ = data;
        response = static_cast<uint8_t>(swd_ack::ok);
      } else {
        response = wire_transfer(r, data);
        if (response != static_cast<uint8_t>(swd_ack::ok)) break;
        check_write = true;
      }
    }
    executed++;
  }

  if (response == static_cast<uint8_t>(swd_ack::ok)) {
    if (post_read) {
      response = wire_transfer(DP_RDBUFF_READ, data);
      if (response == static_cast<uint8_t>(swd_ack::ok)) put_u32(out, data);
    } else if (check_write) {
      uint32_t ignored = 0;
      response = wire_transfer(DP_RDBUFF_READ, ignored);
    }
  }
  out[1] = static_cast<uint8_t>(executed);
  out[2] = response;
  return out;
}

// DAP_TransferBlock: count transfers of one register with one request byte. AP reads are
// posted as in DAP_Transfer (one read ahead, the last value collected by an RDBUFF read);
// writes are checked with an RDBUFF read at the end. The first transfer not acknowledged OK
// ends the block; the answer counts the transfers done.
std::vector<uint8_t> probe_impl::transfer_block(const uint8_t *req) {
  const unsigned count = get_u16(req + 2);
  const uint8_t r = req[4] & 0x0F;
  std::vector<uint8_t> out = {ID_DAP_TRANSFER_BLOCK, 0, 0, 0};
  if (port == PORT_DISABLED) return out;
  if (port == PORT_JTAG) {
    out[3] = static_cast<uint8_t>(swd_ack::none);
    return out;
  }
  const uint8_t ok = static_cast<uint8_t>(swd_ack::ok);
  unsigned done = 0;
  uint8_t response = ok;
  uint32_t data = 0;
  if (r & TRANSFER_RNW) {
    const bool posted = (r & TRANSFER_APNDP) != 0;
    if (posted && count > 0) response = wire_transfer(r, data);
    for (unsigned i = 0; i < count && response == ok; i++) {
      uint8_t request = posted && i + 1 == count ? DP_RDBUFF_READ : r;
      response = wire_transfer(request, data);
      if (response != ok) break;
      put_u32(out, data);
      done++;
    }
  } else {
    for (unsigned i = 0; i < count; i++) {
      data = get_u32(req + 5 + 4 * i);
      response = wire_transfer(r, data);
      if (response != ok) break;
      done++;
    }
    if (response == ok && count > 0) {
      uint32_t ignored = 0;
      response = wire_transfer(DP_RDBUFF_READ, ignored);
    }
  }
  out[1] = static_cast<uint8_t>(done);
  out[2] = static_cast<uint8_t>(done >> 8);
  out[3] = response;
  return out;
}

// DAP_WriteABORT: the word goes to the DP's ABORT register, whatever state the link is in.
std::vector<uint8_t> probe_impl::write_abort(const uint8_t *req) {
  if (port != PORT_SWD) return {ID_DAP_WRITE_ABORT, DAP_ERROR};
  uint32_t data = get_u32(req + 2);
  uint8_t response = wire_transfer(0x00, data);  // DP write, address 0x0
  return {ID_DAP_WRITE_ABORT, response == static_cast<uint8_t>(swd_ack::ok) ? DAP_OK : DAP_ERROR};
}

std::vector<uint8_t> probe_impl::swj_pins(const uint8_t *req) {
  uint8_t output = req[1];
  uint8_t select = req[2];
  auto level = [&](uint8_t pin, bool current) { return (select & pin) ? (output & pin) != 0 : current; };
  tdi = level(PIN_TDI, tdi);
  ntrst = level(PIN_NTRST, ntrst);
  set_pins(level(PIN_NRESET, nreset), level(PIN_SWCLK, swclk), level(PIN_SWDIO, swdio));
  // The levels settle at once, so the wait time never runs.
  return {ID_DAP_SWJ_PINS, pin_input()};
}

std::vector<uint8_t> probe_impl::swj_clock(const uint8_t *req) {
  uint32_t hz = get_u32(req + 1);
  if (hz == 0) return {ID_DAP_SWJ_CLOCK, DAP_ERROR};
  clock_hz = hz;
  return {ID_DAP_SWJ_CLOCK, DAP_OK};
}

std::vector<uint8_t> probe_impl::swj_sequence(const uint8_t *req) {
  unsigned count = req[1] ? req[1] : 256u;
  for (unsigned i = 0; i < count; i++) {
    bool bit = ((req[2 + i / 8] >> (i % 8)) & 1u) != 0;
    wire_clock_out(bit);
    jtag_clock(bit, true);
  }
  spend_cycles(count);
  return {ID_DAP_SWJ_SEQUENCE, DAP_OK};
}

std::vector<uint8_t> probe_impl::swd_sequence(const uint8_t *req) {
  std::vector<uint8_t> out = {ID_DAP_SWD_SEQUENCE, DAP_OK};
  const uint8_t *p = req + 2;
  for (unsigned s = 0; s < req[1]; s++) {
    uint8_t info_byte = *p++;
    unsigned n = cycles_of(info_byte);
    if (info_byte & 0x80) {
      size_t first = out.size();
      out.resize(first + (n + 7) / 8, 0);
      for (unsigned i = 0; i < n; i++) {
        if (wire_clock_in()) out[first + i / 8] = static_cast<uint8_t>(out[first + i / 8] | (1u << (i % 8)));
      }
    } else {
      for (unsigned i = 0; i < n; i++) wire_clock_out(((p[i / 8] >> (i % 8)) & 1u) != 0);
      p += (n + 7) / 8;
    }
    spend_cycles(n);
  }
  return out;
}

std::vector<uint8_t> probe_impl::jtag_sequence(const uint8_t *req) {
  std::vector<uint8_t> out = {ID_DAP_JTAG_SEQUENCE, DAP_OK};
  const uint8_t *p = req + 2;
  for (unsigned s = 0; s < req[1]; s++) {
    uint8_t info_byte = *p++;
    unsigned n = cycles_of(info_byte);
    bool tms = (info_byte & 0x40) != 0;
    bool capture = (info_byte & 0x80) != 0;
    size_t first = out.size();
    if (capture) out.resize(first + (n + 7) / 8, 0);
    for (unsigned i = 0; i < n; i++) {
      bool tdo = jtag_clock(tms, ((p[i / 8] >> (i % 8)) & 1u) != 0);
      if (capture && tdo) out[first + i / 8] = static_cast<uint8_t>(out[first + i / 8] | (1u << (i % 8)));
    }
    p += (n + 7) / 8;
    spend_cycles(n);
  }
  return out;
}

std::vector<uint8_t> probe_impl::jtag_configure(const uint8_t *req) {
  jtag_ir_lengths_.assign(req + 2, req + 2 + req[1]);
  return {ID_DAP_JTAG_CONFIGURE, DAP_OK};
}

// DAP_JTAG_IDCODE as the firmware runs it from Run-Test/Idle: the IDCODE instruction into the
// device at the index and BYPASS (all ones) into the others, then a DR scan that skips the
// BYPASS bits of the devices nearer TDO. Device 0 is the one nearest TDO.
std::vector<uint8_t> probe_impl::jtag_idcode(const uint8_t *req) {
  size_t index = req[1];
  if (port != PORT_JTAG || index >= jtag_ir_lengths_.size()) return {ID_DAP_JTAG_IDCODE, DAP_ERROR};
  size_t before = 0;
  size_t after = 0;
  for (size_t i = 0; i < jtag_ir_lengths_.size(); i++) {
    if (i < index) before += jtag_ir_lengths_[i];
    if (i > index) after += jtag_ir_lengths_[i];
  }
  std::vector<bool> ir_bits(before, true);
  for (unsigned i = 0; i < jtag_ir_lengths_[index]; i++) ir_bits.push_back(i < 32 && ((JTAG_IDCODE_INSTRUCTION >> i) & 1u));
  ir_bits.insert(ir_bits.end(), after, true);

  uint64_t cycles = 0;
  auto clk = [&](bool tms, bool tdi_level) {
    cycles++;
    return jtag_clock(tms, tdi_level);
  };
  clk(true, true);   // Select-DR-Scan
  clk(true, true);   // Select-IR-Scan
  clk(false, true);  // Capture-IR
  clk(false, true);  // Shift-IR
  for (size_t i = 0; i < ir_bits.size(); i++) clk(i + 1 == ir_bits.size(), ir_bits[i]);
  if (ir_bits.empty()) clk(true, true);  // Exit1-IR
  clk(true, true);   // Update-IR
  clk(false, true);  // Run-Test/Idle
  clk(true, true);   // Select-DR-Scan
  clk(false, true);  // Capture-DR
  clk(false, true);  // Shift-DR
  for (size_t i = 0; i < index; i++) clk(false, true);
  uint32_t idcode = 0;
  for (unsigned i = 0; i < 32; i++) idcode |= static_cast<uint32_t>(clk(i == 31, true)) << i;
  clk(true, true);   // Update-DR
  clk(false, true);  // Run-Test/Idle
  spend_cycles(cycles);

  std::vector<uint8_t> out = {ID_DAP_JTAG_IDCODE, DAP_OK};
  put_u32(out, idcode);
  return out;
}

std::vector<uint8_t> probe_impl::execute(const std::vector<uint8_t> &request) {
  if (request.empty()) return {ID_DAP_INVALID};
  const uint8_t *req = request.data();
  uint8_t id = req[0];
  if (!dap_command_length(req, request.size())) {
    // Too short for its own parameters: refused before anything is read past its end.
    if (id == ID_DAP_INFO) return {ID_DAP_INFO, 0};
    if (id == ID_DAP_TRANSFER) return {ID_DAP_TRANSFER, 0, TRANSFER_PROTOCOL_ERROR};
    return {id, DAP_ERROR};
  }
  switch (id) {
    case ID_DAP_INFO: return info(req);
    case ID_DAP_HOST_STATUS: return host_status(req);
    case ID_DAP_CONNECT: return connect(req);
    case ID_DAP_DISCONNECT: return disconnect();
    case ID_DAP_TRANSFER_CONFIGURE: return transfer_configure(req);
    case ID_DAP_TRANSFER: return transfer(req);
    case ID_DAP_TRANSFER_BLOCK: return transfer_block(req);
    // A transfer in progress would stop; between packets there is none. The command has no
    // answer of its own.
    case ID_DAP_TRANSFER_ABORT: return {};
    case ID_DAP_WRITE_ABORT: return write_abort(req);
    case ID_DAP_DELAY:
      advance_us(get_u16(req + 1));
      return {ID_DAP_DELAY, DAP_OK};
    case ID_DAP_RESET_TARGET: return {ID_DAP_RESET_TARGET, DAP_OK, 0};  // no target-specific reset
    case ID_DAP_SWJ_PINS: return swj_pins(req);
    case ID_DAP_SWJ_CLOCK: return swj_clock(req);
    case ID_DAP_SWJ_SEQUENCE: return swj_sequence(req);
    case ID_DAP_SWD_CONFIGURE:
      swd_config_ = req[1];
      return {ID_DAP_SWD_CONFIGURE, DAP_OK};
    case ID_DAP_SWD_SEQUENCE: return swd_sequence(req);
    case ID_DAP_JTAG_SEQUENCE: return jtag_sequence(req);
    case ID_DAP_JTAG_CONFIGURE: return jtag_configure(req);
    case ID_DAP_JTAG_IDCODE: return jtag_idcode(req);
    default: return {ID_DAP_INVALID};
  }
}

// ---- probe -------------------------------------------------------------------------------------

probe::probe(probe_config c) : config(std::move(c)), impl_(std::make_unique<probe_impl>(*this)) {}

probe::~probe() = default;

chip &probe::attach(std::unique_ptr<chip> c) {
  chip &attached = *c;
  impl_->chips.push_back(std::move(c));
  impl_->wire.add(&attached);
  if (jtag_device *tap = attached.jtag_tap()) impl_->chain.attach(tap);
  return attached;
}

std::vector<chip *> probe::chips() const {
  std::vector<chip *> out;
  for (auto &c : impl_->chips) out.push_back(c.get());
  return out;
}

swd_wire &probe::wire() { return impl_->wire; }
jtag_chain &probe::chain() { return impl_->chain; }

void probe_faults::add(const probe_faults &more) {
  wait += more.wait;
  fault += more.fault;
  no_ack += more.no_ack;
  wrong_echo += more.wrong_echo;
  short_answer += more.short_answer;
  stall += more.stall;
  silent = silent || more.silent;
  unplugged = unplugged || more.unplugged;
}

void probe::fire(fault_trigger &t) {
  t.fired = true;
  faults.add(t.faults);
}

void probe::on_bus_access(uint32_t addr, int size) {
  for (fault_trigger &t : triggers) {
    if (!t.fired && t.kind == fault_trigger::at_address && t.addr - addr < static_cast<uint32_t>(size)) fire(t);
  }
}

void probe::on_operation_start() {
  operations_++;
  for (fault_trigger &t : triggers) {
    if (!t.fired && t.kind == fault_trigger::at_operation && operations_ == t.count) fire(t);
  }
}

bool probe::opened_on_bulk() const {
  const bench &b = bench::get();
  return b.opened == this ? b.opened_bulk : !config.hid;
}

uint64_t probe::usb_latency_us() const {
  if (config.latency_us) return config.latency_us;
  return opened_on_bulk() ? USB_BULK_ROUND_TRIP_US : USB_HID_ROUND_TRIP_US;
}

void probe::arm_due_triggers() {
  for (fault_trigger &t : triggers) {
    if (!t.fired && t.kind == fault_trigger::after_exchanges && exchanges_ >= t.count) fire(t);
  }
}

std::vector<uint8_t> probe::run(const std::vector<uint8_t> &request) {
  arm_due_triggers();
  exchanges_++;
  stats().usb_exchanges++;
  if (faults.silent || faults.unplugged) {
    // Nothing runs the command: the firmware has stopped, or the device is gone.
    transcript.push_back({request, {}});
    return {};
  }
  std::optional<std::vector<uint8_t>> answer;
  if (intercept) answer = intercept(request);
  if (!answer) {
    answer = impl_->execute(request);
    // An answer never outgrows one packet.
    if (answer->size() > static_cast<size_t>(config.packet_size)) answer->resize(static_cast<size_t>(config.packet_size));
    if (faults.wrong_echo > 0 && !answer->empty()) {
      faults.wrong_echo--;
      (*answer)[0] ^= 0x40;
    }
    if (faults.short_answer > 0 && answer->size() > 1) {
      faults.short_answer--;
      answer->resize(1);
    }
  }
  // A fault that struck while the command ran takes the answer with it.
  if (faults.silent || faults.unplugged) answer->clear();
  transcript.push_back({request, *answer});
  return *answer;
}

std::vector<uint8_t> probe::process(const std::vector<uint8_t> &request) {
  std::vector<uint8_t> answer = run(request);
  if (answer.empty()) return answer;
  uint64_t usb = usb_latency_us();
  advance_us(usb);
  stats().usb_round_trip_us += usb;
  return answer;
}

bool probe::write_packet(const std::vector<uint8_t> &request, uint64_t &host_us) {
  bool bulk = opened_on_bulk();
  size_t capacity = static_cast<size_t>(std::clamp(config.packet_count, 1, 255));
  // A packet holds its place in the buffer from its arrival until its answer has left for the
  // host: on HID as soon as it is sent, since the kernel takes every input report as it comes;
  // on bulk only when the host reads it, since an IN transfer waits for the host to ask.
  for (;;) {
    size_t held = 0;
    uint64_t frees_us = UINT64_MAX;
    for (const packet_answer &a : answers) {
      if (!bulk && a.ready_us <= host_us) continue;
      held++;
      frees_us = std::min(frees_us, a.ready_us);
    }
    if (held < capacity) break;
    if (bulk) return false;
    host_us = frees_us;  // the OUT report is NAKed until an answer frees its place
  }
  most_outstanding = std::max(most_outstanding, answers.size() + 1);

  // An interrupt endpoint carries one report per frame each way, however many the probe could
  // buffer; bulk endpoints take packets back to back, as many as the link carries in a
  // (micro)frame (sim/usb_link.h).
  const usb_link_rate &link = usb_link_of(bulk, config.packet_size);
  auto spacing = [&](size_t bytes) {
    return bulk ? usb_packet_spacing_us(link, bytes) : std::min(usb_latency_us(), USB_FS_FRAME_US);
  };
  uint64_t arrival = host_us;
  if (any_report_) arrival = std::max(arrival, last_arrival_us_ + spacing(request.size()));
  host_us = arrival;  // the write returns once the packet has gone out
  // The packet runs once it has arrived and the packets before it are done. Time that passes
  // only for the packet to arrive is the USB's.
  if (arrival > now_us()) {
    stats().usb_round_trip_us += arrival - now_us();
    advance_us(arrival - now_us());
  }

  std::vector<uint8_t> answer = run(request);
  if (answer.empty()) return true;  // a silent or vanished probe takes the packet and never answers
  // The USB's share is counted as the host waits for the answer (sim_platform.cpp): what the
  // packets after this one overlap of it is no time of its own.
  uint64_t ready = now_us() + usb_latency_us();
  if (any_report_) ready = std::max(ready, last_ready_us_ + spacing(answer.size()));
  last_arrival_us_ = arrival;
  last_ready_us_ = ready;
  any_report_ = true;
  answers.push_back({std::move(answer), ready});
  return true;
}

bool probe::nreset_high() const { return impl_->nreset; }
bool probe::swclk_high() const { return impl_->swclk; }
bool probe::swdio_high() const { return impl_->swdio; }
uint32_t probe::clock_hz() const { return impl_->clock_hz; }
bool probe::connected_swd() const { return impl_->port == PORT_SWD; }
bool probe::connected_jtag() const { return impl_->port == PORT_JTAG; }
int probe::led_connect() const { return impl_->led_connect; }

}  // namespace sim
