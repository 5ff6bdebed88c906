#include "jobs.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bench.h"
#include "chips/generic.h"
#include "dap/dap.h"
#include "dbg/dbg.h"
#include "packing.h"
#include "target.h"

namespace bench {

namespace {

constexpr int MAX_DEBUGGERS = 4;
constexpr uint8_t ID_DAP_TRANSFER = 0x05;

const char *const OPERATION_NAMES[] = {"erase", "program", "verify", "read"};

std::string g_job_in_progress;

// A fresh bench with one probe on the link and the chip, opened and set up as a run sets it up
// before it calls the driver.
sim::probe &open_bench(const link_t &link, std::unique_ptr<sim::chip> chip, uint32_t clock_hz) {
  sim::bench::get().clear();
  sim::probe_config config;
  config.hid = !link.bulk;
  config.bulk = link.bulk;
  config.packet_size = link.packet_size;
  config.packet_count = link.packets;
  sim::probe &p = sim::bench::get().add_probe(config);
  p.attach(std::move(chip));

  static debugger_t debuggers[MAX_DEBUGGERS];
  memset(debuggers, 0, sizeof(debuggers));
  if (dbg_enumerate(debuggers, MAX_DEBUGGERS) != 1) throw std::runtime_error("the bench's probe is not listed");
  dbg_open(&debuggers[0], link.bulk ? DBG_CMSIS_DAP_V2 : DBG_CMSIS_DAP_V1);
  dap_read_packet_count();
  // The engine's link settings as a new process starts with them: the last family's driver may
  // have chosen a DPv2 target or a JTAG device.
  dap_set_dp_version(1);
  dap_set_target_id(0xFFFFFFFF);
  dap_jtag_set_index(0);
  dap_disconnect();
  dap_connect(DAP_INTERFACE_SWD);
  dap_transfer_configure(0, 0x8000, 128);
  dap_swd_configure(0);
  dap_swj_clock(clock_hz);
  dap_led(0, 1);
  return p;
}

void close_bench() {
  dap_led(0, 0);
  dap_disconnect();
  dbg_close();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An image that is neither erased flash nor a repeating word: every byte differs from its
// neighbours and no 0xFF run hides a missed page.
std::string image_bytes(uint32_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 0x2545F491;
  for (uint32_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// The transfer counts of the DAP_Transfer exchanges of a transcript from index first on.
std::vector<uint32_t> transfer_counts(const sim::probe &p, size_t first) {
  std::vector<uint32_t> counts;
  for (size_t i = first; i < p.transcript.size(); i++) {
    const std::vector<uint8_t> &r = p.transcript[i].request;
    if (r.size() >= 3 && r[0] == ID_DAP_TRANSFER) counts.push_back(r[2]);
  }
  return counts;
}

// Where two sequences of per-packet counts first differ, as text.
std::string first_difference(const std::vector<uint32_t> &seen, const std::vector<uint32_t> &rules) {
  size_t i = 0;
  while (i < seen.size() && i < rules.size() && seen[i] == rules[i]) i++;
  auto at = [i](const std::vector<uint32_t> &v) { return i < v.size() ? std::to_string(v[i]) : std::string("none"); };
  return "packet " + std::to_string(i + 1) + " carries " + at(seen) + " transfers, the rules give " + at(rules);
}

}  // namespace

const std::string &job_in_progress() { return g_job_in_progress; }

const char *operation_name(operation_t op) { return OPERATION_NAMES[static_cast<int>(op)]; }

std::string link_name(const link_t &link) { return link.bulk ? "v2" : "v1"; }

std::vector<job_t> run_family(const family_t &family, const link_t &link, uint32_t job_bytes, uint32_t clock_hz,
                              const std::string &dir) {
  const target_ops_t *ops = target_get_ops(family.target);
  uint32_t flash_bytes = family.flash_size;
  uint32_t bytes = (job_bytes + family.granule - 1) / family.granule * family.granule;
  if (bytes > flash_bytes) bytes = flash_bytes;
  std::string image_path = dir + "/image.bin";
  std::string read_path = dir + "/read.bin";
  std::string image = image_bytes(bytes);
  {
    std::ofstream out(image_path, std::ios::binary | std::ios::trunc);
    out << (family.image_file ? family.image_file(image) : image);
  }
  std::remove(read_path.c_str());

  open_bench(link, sim::make_chip(family.model, family.params), clock_hz);
  std::vector<job_t> jobs;
  for (operation_t op : OPERATIONS) {
    if (op == operation_t::read && !family.readable) continue;
    target_options_t o{};
    o.offset = 0;
    o.size = static_cast<int32_t>(bytes);
    o.erase = op == operation_t::erase;
    o.program = op == operation_t::program;
    o.verify = op == operation_t::verify;
    o.read = op == operation_t::read;
    if (o.erase) o.offset = o.size = -1;
    o.file_name = o.read ? read_path.c_str() : image_path.c_str();

    g_job_in_progress = std::string(family.label) + " " + operation_name(op) + " over " + link_name(link) + "/" +
                        std::to_string(link.packet_size);
    ops->select(&o);
    counters_t before = read_counters();
    switch (op) {
      case operation_t::erase: ops->erase(); break;
      case operation_t::program: ops->program(); break;
      case operation_t::verify: ops->verify(); break;
      case operation_t::read: ops->read(); break;
    }
    counters_t cost = cost_between(before, read_counters());
    ops->deselect();
    g_job_in_progress.clear();
    jobs.push_back({&family, op, link, op == operation_t::erase ? flash_bytes : bytes, cost});
  }
  close_bench();

  if (family.readable && read_file(read_path) != image)
    throw std::runtime_error(std::string(family.label) + " over " + link_name(link) + "/" +
                             std::to_string(link.packet_size) + ": the read-back differs from the image");
  return jobs;
}

std::vector<std::string> check_packing(const link_t &link, uint32_t job_bytes, uint32_t clock_hz) {
  // Room for a block of the job's size and an unaligned one beside it.
  constexpr uint32_t RAM_KB = 128;
  g_job_in_progress = "the packing check over " + link_name(link) + "/" + std::to_string(link.packet_size);
  sim::probe &p = open_bench(link, sim::make_chip("generic", {{"ram_kb", std::to_string(RAM_KB)}}), clock_hz);
  dap_reset_link();

  struct block_t {
    const char *what;
    uint32_t offset;
    uint32_t size;
    bool write;
  };
  // The queue holds one call's accesses: a word-aligned 64 KB at most.
  uint32_t size = job_bytes < 65536 ? job_bytes : 65536;
  size &= ~3u;
  const block_t blocks[] = {
      {"aligned write", 0, size, true},
      {"aligned read", 0, size, false},
      // A byte head and tail around the words, crossing 1 KB boundaries: CSW changes width
      // twice and TAR follows the boundaries.
      {"unaligned write", 65536 + 0x3FD, 3001, true},
      {"unaligned read", 65536 + 0x3FD, 3001, false},
  };

  std::vector<uint8_t> out(65536 + 4096), in(out.size());
  std::string pattern = image_bytes(static_cast<uint32_t>(out.size()));
  memcpy(out.data(), pattern.data(), out.size());

  std::vector<std::string> mismatches;
  // The first block starts on a 1 KB boundary, so it writes TAR whatever came before.
  uint32_t tar = 0;
  for (const block_t &b : blocks) {
    uint32_t addr = sim::generic_chip::RAM_BASE + b.offset;
    size_t first = p.transcript.size();
    if (b.write)
      dap_write_block(addr, out.data() + b.offset, static_cast<int32_t>(b.size));
    else
      dap_read_block(addr, in.data() + b.offset, static_cast<int32_t>(b.size));
    std::vector<uint32_t> seen = transfer_counts(p, first);
    packing_t rules = pack_block(addr, b.size, b.write, link.packet_size, tar);
    tar = rules.next_tar;
    size_t exchanges = p.transcript.size() - first;
    if (exchanges != seen.size())
      mismatches.push_back(std::string(b.what) + " over " + link_name(link) + "/" + std::to_string(link.packet_size) +
                           ": " + std::to_string(exchanges - seen.size()) + " exchanges besides DAP_Transfer");
    if (seen != rules.packets) {
      char line[300];
      snprintf(line, sizeof(line), "%s of %u bytes over %s/%d: %zu exchanges, the packing rules give %zu; %s",
               b.what, b.size, link_name(link).c_str(), link.packet_size, seen.size(), rules.packets.size(),
               first_difference(seen, rules.packets).c_str());
      mismatches.push_back(line);
    }
    if (!b.write && memcmp(in.data() + b.offset, out.data() + b.offset, b.size) != 0)
      mismatches.push_back(std::string(b.what) + " over " + link_name(link) + "/" + std::to_string(link.packet_size) +
                           ": the bytes read differ from those written");
  }
  close_bench();
  g_job_in_progress.clear();
  return mismatches;
}

}  // namespace bench
