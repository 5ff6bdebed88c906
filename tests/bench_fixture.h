// Opening a probe of the bench through the transport, for tests of the engine and of what sits
// on it (the drivers among them), and reading the probe's transcript back as DAP commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench.h"
#include "chips/generic.h"
#include "dap/dap.h"
#include "console.h"
#include "dbg/dbg.h"
#include "run_program.h"
#include "target.h"

using bytes_t = std::vector<uint8_t>;

inline uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The plain chip: SRAM at RAM_BASE behind a DPv1 SW-DP, nothing mapped after it.
constexpr uint32_t RAM_BASE = sim::generic_chip::RAM_BASE;
constexpr uint32_t RAM_SIZE = 64 * 1024;
constexpr uint32_t HOLE_BASE = RAM_BASE + RAM_SIZE;
constexpr uint32_t RAM_DPIDR = 0x0BC11477;
constexpr uint32_t DPV2_DPIDR = 0x0BC12477;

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

  // A fresh bench with one default probe and a chip of the model, the probe opened and set up
  // as a run sets it up before it calls the driver.
  struct probe_with_chip {
    sim::probe &probe;
    sim::chip &chip;
  };
  probe_with_chip open_probe_with_chip(const std::string &model, const sim::chip_params &params = {}) {
    sim::probe &p = open_probe(config());
    sim::chip &c = p.attach(sim::make_chip(model, params));
    dap_disconnect();
    dap_connect(DAP_INTERFACE_SWD);
    dap_transfer_configure(0, 0x8000, 128);
    dap_swd_configure(0);
    dap_swj_clock(16000000);
    return {p, c};
  }

  static sim::probe_config config(int packet_size = 64, bool bulk = false) {
    sim::probe_config c;
    c.packet_size = packet_size;
    c.hid = !bulk;
    c.bulk = bulk;
    return c;
  }

  // Attaches a plain chip with a DPv1 debug port; its RAM is what ram_*() below look at.
  sim::generic_chip &attach_ram_chip(sim::probe &p) {
    auto c = std::make_unique<sim::generic_chip>(sim::chip_params{});
    chip_ = c.get();
    p.attach(std::move(c));
    return *chip_;
  }

  // Attaches a plain chip with a multi-drop DPv2 debug port answering TARGETSEL = targetsel.
  static sim::generic_chip &attach_dpv2_chip(sim::probe &p, uint32_t targetsel) {
    char targetid[16], instance[16];
    snprintf(targetid, sizeof(targetid), "0x%08x", targetsel & 0x0FFFFFFF);
    snprintf(instance, sizeof(instance), "%u", targetsel >> 28);
    sim::chip_params params = {{"dpidr", "0x0BC12477"}, {"targetid", targetid}, {"instance", instance},
                               {"multidrop", "1"}};
    auto c = std::make_unique<sim::generic_chip>(params);
    sim::generic_chip &ref = *c;
    p.attach(std::move(c));
    return ref;
  }

  static uint32_t chip_ram_word(const sim::generic_chip &c, uint32_t addr) {
    return le32(&c.ram[addr - RAM_BASE]);
  }
  uint32_t ram_word(uint32_t addr) const { return chip_ram_word(*chip_, addr); }
  uint8_t ram_byte(uint32_t addr) const { return chip_->ram[addr - RAM_BASE]; }
  // Byte i of RAM holds i & 0xFF.
  void fill_ram_pattern() {
    for (size_t i = 0; i < chip_->ram.size(); i++) chip_->ram[i] = static_cast<uint8_t>(i);
  }
  void clear_ram() { std::fill(chip_->ram.begin(), chip_->ram.end(), 0); }

  void close_probe() {
    if (open_) dbg_close();
    open_ = false;
  }

  void TearDown() override { close_probe(); }

 private:
  debugger_t debuggers_[4];
  sim::generic_chip *chip_ = nullptr;
  bool open_ = false;
};

// The request record of a run that asks for nothing: no actions, no offset, no size.
inline target_options_t no_actions() {
  target_options_t o{};
  o.offset = -1;
  o.size = -1;
  return o;
}

// The driver's part of a run from select to the fuse commands: every action o requests, in the
// run's fixed order. Deselect is left to the caller.
inline void run_driver_actions(const target_ops_t *ops, target_options_t &o) {
  ops->select(&o);
  if (o.unlock) ops->unlock();
  if (o.erase) ops->erase();
  if (o.program) ops->program();
  if (o.verify) ops->verify();
  if (o.lock) ops->lock();
  if (o.read) ops->read();
  if (o.fuse_cmd) target_fuse_commands(ops, o.fuse_cmd);
}

// A driver's test with one chip of a model on a fresh bench probe: the chip attached and the
// probe set up as a run sets it up, the driver's steps between select and deselect, and a whole
// run in a child with verbose output.
class driver_test : public bench_test {
 protected:
  template <typename Chip>
  Chip &attach_chip(const std::string &model, const sim::chip_params &params = {}) {
    probe_with_chip opened = open_probe_with_chip(model, params);
    probe_ = &opened.probe;
    return dynamic_cast<Chip &>(opened.chip);
  }

  // What the run printed, the standard output and error interleaved.
  static std::string run_child(const target_ops_t *ops, target_options_t o, int exit_code) {
    return child_transcript(
        [&] {
          g_verbose = true;
          run_driver_actions(ops, o);
          ops->deselect();
        },
        exit_code);
  }

  // Changes the first DAP_Transfer write of value from into to before the chip sees it.
  void rewrite_once(uint32_t from, uint32_t to) {
    auto done = std::make_shared<bool>(false);
    probe_->intercept = [this, from, to, done](const bytes_t &request) -> std::optional<bytes_t> {
      if (*done || request.empty() || request[0] != 0x05) return std::nullopt;
      const uint8_t pattern[] = {static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8),
                                 static_cast<uint8_t>(from >> 16), static_cast<uint8_t>(from >> 24)};
      bytes_t changed = request;
      auto it = std::search(changed.begin(), changed.end(), std::begin(pattern), std::end(pattern));
      if (it == changed.end()) return std::nullopt;
      for (int i = 0; i < 4; i++) it[i] = static_cast<uint8_t>(to >> (8 * i));
      *done = true;
      return probe_->process(changed);
    };
  }

  sim::probe *probe_ = nullptr;
};

// An image whose bytes differ from their neighbours and from erased flash.
inline std::string flash_image(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + i / 256 + 1) & 0xFF);
  return s;
}

// The requests of a transcript, in order; those whose command ID is id when id is given.
inline std::vector<bytes_t> requests_of(const sim::probe &p, int id = -1) {
  std::vector<bytes_t> out;
  for (const sim::exchange &e : p.transcript)
    if (id < 0 || (!e.request.empty() && e.request[0] == id)) out.push_back(e.request);
  return out;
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
    // A write, and a read with value match, carry a word.
    if (!transfer_is_read(t.request) || (t.request & 0x10)) {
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
