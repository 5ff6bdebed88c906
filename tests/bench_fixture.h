// Opening a probe of the bench through the transport, for tests of the engine and of what sits
// on it, and reading the probe's transcript back as DAP commands.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bench.h"
#include "dap/dap.h"
#include "dbg/dbg.h"

using bytes_t = std::vector<uint8_t>;

// A test with one bench probe opened through dbg_enumerate() and dbg_open(). The engine's link
// settings are put back to their initial values; its transfer caches are not (they last for the
// process, as on a real run), so byte-exact tests start from a known TAR with prime_tar().
class bench_test : public ::testing::Test {
 protected:
  sim::probe &open_probe(const sim::probe_config &config, bool bulk = false) {
    close_probe();
    sim::bench::get().clear();
    sim::probe &p = sim::bench::get().add_probe(config);
    memset(debuggers_, 0, sizeof(debuggers_));
    int count = dbg_enumerate(debuggers_, 4);
    EXPECT_EQ(count, 1);
    dbg_open(&debuggers_[0], bulk ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1);
    open_ = true;
    dap_set_dp_version(1);
    dap_set_target_id(0xFFFFFFFF);
    dap_jtag_set_index(0);
    return p;
  }

  static sim::probe_config config(int packet_size = 64, bool bulk = false) {
    sim::probe_config c;
    c.packet_size = packet_size;
    c.hid = !bulk;
    c.bulk = bulk;
    return c;
  }

  void close_probe() {
    if (open_) dbg_close();
    open_ = false;
  }

  void TearDown() override { close_probe(); }

 private:
  debugger_t debuggers_[4];
  bool open_ = false;
};

// The requests of a transcript, in order; those whose command ID is id when id is given.
inline std::vector<bytes_t> requests_of(const sim::probe &p, int id = -1) {
  std::vector<bytes_t> out;
  for (const sim::exchange &e : p.transcript)
    if (id < 0 || (!e.request.empty() && e.request[0] == id)) out.push_back(e.request);
  return out;
}

inline uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One transfer of a DAP_Transfer request: its request byte and, for a write, its data.
struct transfer_t {
  uint8_t request;
  uint32_t data;
  bool operator==(const transfer_t &) const = default;
};

inline bool transfer_is_read(uint8_t request) { return request & 0x02; }

// Splits a DAP_Transfer request (05, DAP index, count, transfers) into its transfers.
inline std::vector<transfer_t> decode_transfer(const bytes_t &request) {
  std::vector<transfer_t> out;
  EXPECT_GE(request.size(), 3u);
  EXPECT_EQ(request[0], 0x05);
  size_t i = 3;
  while (i < request.size()) {
    transfer_t t{request[i++], 0};
    if (!transfer_is_read(t.request)) {
      EXPECT_LE(i + 4, request.size());
      if (i + 4 > request.size()) break;
      t.data = le32(&request[i]);
      i += 4;
    }
    out.push_back(t);
  }
  EXPECT_EQ(out.size(), request[2]) << "transfer count byte";
  return out;
}

// Every transfer of every DAP_Transfer in the transcript, in order.
inline std::vector<transfer_t> transfers_of(const sim::probe &p) {
  std::vector<transfer_t> out;
  for (const bytes_t &r : requests_of(p, 0x05)) {
    std::vector<transfer_t> t = decode_transfer(r);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// Transfer request bytes as the engine sends them.
enum : uint8_t { AP_W_CSW = 0x01, AP_W_TAR = 0x05, AP_W_DRW = 0x0D, AP_R_DRW = 0x0F };
