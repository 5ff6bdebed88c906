// vorn-gadget: the bench behind a real kernel. Inside a machine with a USB device controller
// (dummy_hcd in the test guest) it makes each probe of a bench description a USB gadget
// (configfs, HID and FunctionFS functions) and answers the packets that reach it with the
// bench's probe and chips, keeping the chips' state files as vorn-sim does.
//
//   vorn-gadget [--acm] [--hid-other] [--unplug-after N [--unplug-serial S]] [--ready FILE] [--in-flight FILE] BENCH_FILE
//
// --acm and --hid-other add a CDC ACM serial port and a HID keyboard beside every probe's DAP
// interfaces; --unplug-after unbinds the gadgets after N answered packets (the host sees the
// probe unplugged mid-run; with --unplug-serial only the probe of that serial number, after N
// of its own answers); --ready names a file written once the host has enumerated every
// gadget; --in-flight names a file written at the end, a line per DAP interface: the probe's
// serial number, "hid" or "bulk", and the most packets that were in flight at once. SIGTERM or SIGINT removes the gadgets, saves the chips' state and ends the program.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_file.h"
#include "bench_stats.h"
#include "gadget_usb.h"
#include "packet_pipe.h"
#include "sim_time.h"
#include "usb_descriptors.h"

namespace {

// How long the host may take to enumerate a gadget and bind its HID drivers; measured at
// well under a second in the software-emulated guest, so ten times that is a stuck gadget.
constexpr int ENUMERATION_TIMEOUT_MS = 10000;

// The bench is single-threaded: one packet at a time reaches it, whichever endpoint it came by;
// each interface's reader hands its packets over in the order they came.
std::mutex g_bench_mutex;
std::vector<gadget::usb_gadget> g_gadgets;
long g_unplug_after = -1;
long g_answered = 0;
// With --unplug-serial, only that probe's answers count and only its gadget goes.
std::string g_unplug_serial;
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

// The bench's virtual time runs at least as fast as real time between any two packets, so that
// a chip operation takes as long as it would on hardware for a host that waits in real time.
// Between two packets, not only in all: virtual time is ahead of real time wherever the probe's
// modelled latency is longer than the kernel's exchange, and a host's sleep must still reach
// the chip whole.
// Time starts with the first packet: the host's start-up and the enumeration before it are
// nobody's job.
uint64_t g_last_real_us = 0;
uint64_t g_last_virtual_us = 0;
bool g_any_packet = false;
void follow_real_time() {
  uint64_t real = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_start).count());
  if (!g_any_packet) {
    g_any_packet = true;
    g_last_real_us = real;
    g_last_virtual_us = sim::now_us();
    return;
  }
  uint64_t passed = sim::now_us() - g_last_virtual_us;
  if (real - g_last_real_us > passed) {
    // The host's own time: its work between packets, its sleeps, the kernel's and the
    // machine's; the bench counts it apart from the probe's and the chip's.
    sim::advance_us(real - g_last_real_us - passed);
    sim::stats().host_us += real - g_last_real_us - passed;
  }
  g_last_real_us = real;
  g_last_virtual_us = sim::now_us();
}

std::vector<uint8_t> answer(sim::probe &p, bool bulk, const uint8_t *data, size_t length) {
  std::lock_guard<std::mutex> lock(g_bench_mutex);
  follow_real_time();
  // The packet came by this transport: its USB share is that transport's (a probe offering
  // both would otherwise be timed as HID whichever way the host talks to it).
  sim::bench::get().opened = &p;
  sim::bench::get().opened_bulk = bulk;
  std::vector<uint8_t> request(data, data + length);
  std::vector<uint8_t> response = p.process(request);
  sim::stats().usb_out_payload += length;
  sim::stats().usb_in_payload += response.size();
  return response;
}

std::string probe_serial(const sim::probe &p) { return p.config.serial ? sim::utf16_to_utf8(*p.config.serial) : "-"; }

// After the answer went out: unbinding from here lets the last answer reach the host first.
void count_answer(const sim::probe *p) {
  std::lock_guard<std::mutex> lock(g_bench_mutex);
  if (!g_unplug_serial.empty() && probe_serial(*p) != g_unplug_serial) return;
  if (++g_answered == g_unplug_after) {
    const sim::bench &b = sim::bench::get();
    for (size_t i = 0; i < g_gadgets.size() && i < b.probes.size(); i++) {
      if (g_unplug_serial.empty() || b.probes[i].get() == p) gadget::unbind(g_gadgets[i]);
    }
  }
}

struct served_interface {
  std::string name;  // serial number and transport
  std::unique_ptr<gadget::packet_pipe> pipe;
};
std::vector<served_interface> g_pipes;

// Serves one DAP interface with a reader and a writer thread, up to the probe's packet count
// of packets in flight.
void start_pipe(std::vector<std::thread> &threads, sim::probe *p, const char *transport, gadget::pipe_io io) {
  bool bulk = std::string(transport) == "bulk";
  io.answer = [p, bulk](const uint8_t *data, size_t length) { return answer(*p, bulk, data, length); };
  io.on_sent = [p] { count_answer(p); };
  std::string serial = probe_serial(*p);
  g_pipes.push_back({serial + " " + transport,
                     std::make_unique<gadget::packet_pipe>(static_cast<size_t>(p->config.packet_count),
                                                           static_cast<size_t>(p->config.packet_size), std::move(io))});
  gadget::packet_pipe *pipe = g_pipes.back().pipe.get();
  threads.emplace_back([pipe] { pipe->read_loop(); });
  threads.emplace_back([pipe] { pipe->write_loop(); });
}

// CMSIS-DAP v1: output reports in, input reports of the report size out. A report carries the
// request from its first byte (no report ID); the answer is padded with zeros.
void serve_hid(std::vector<std::thread> &threads, sim::probe *p, int fd) {
  const size_t size = static_cast<size_t>(p->config.packet_size);
  gadget::pipe_io io;
  io.read = [fd](std::vector<uint8_t> &report) -> std::optional<size_t> {
    for (;;) {
      ssize_t n = read(fd, report.data(), report.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      return static_cast<size_t>(n);
    }
  };
  io.write = [fd, size](const std::vector<uint8_t> &out) {
    std::vector<uint8_t> report(out);
    report.resize(size, 0);
    return write(fd, report.data(), size) == static_cast<ssize_t>(size) ? gadget::sent::ok : gadget::sent::ended;
  };
  start_pipe(threads, p, "hid", std::move(io));
}

// CMSIS-DAP v2: bulk OUT transfers in, each answer as one bulk IN transfer.
void serve_bulk(std::vector<std::thread> &threads, sim::probe *p, int out_fd, int in_fd) {
  gadget::pipe_io io;
  io.read = [out_fd](std::vector<uint8_t> &packet) -> std::optional<size_t> {
    for (;;) {
      ssize_t n = read(out_fd, packet.data(), packet.size());
      if (n < 0 && (errno == EINTR || errno == ESHUTDOWN)) {
        // Not enabled yet, or the host reset the device: wait for it to come back.
        if (errno == ESHUTDOWN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (n <= 0) return std::nullopt;
      return static_cast<size_t>(n);
    }
  };
  // An answer the host's reset cut off is lost, as in a probe that the reset empties.
  io.write = [in_fd](const std::vector<uint8_t> &out) {
    return write(in_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? gadget::sent::ok
                                                                                     : gadget::sent::dropped;
  };
  start_pipe(threads, p, "bulk", std::move(io));
}

// FunctionFS wants its events read; none needs an answer from a vendor interface.
void drain_events(int ep0) {
  uint8_t event[64];
  for (;;) {
    ssize_t n = read(ep0, event, sizeof event);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: vorn-gadget [--acm] [--hid-other] [--unplug-after N [--unplug-serial S]] [--ready FILE] [--in-flight FILE] "
          "BENCH_FILE\n");
  exit(2);
}

void remove_all() {
  for (gadget::usb_gadget &g : g_gadgets) gadget::destroy(g);
}

}  // namespace

int main(int argc, char **argv) {
  gadget::extras x;
  std::string ready_file, in_flight_file, bench_file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--acm") x.acm = true;
    else if (a == "--hid-other") x.hid_other = true;
    else if (a == "--unplug-after" && i + 1 < argc) g_unplug_after = strtol(argv[++i], nullptr, 10);
    else if (a == "--unplug-serial" && i + 1 < argc) g_unplug_serial = argv[++i];
    else if (a == "--ready" && i + 1 < argc) ready_file = argv[++i];
    else if (a == "--in-flight" && i + 1 < argc) in_flight_file = argv[++i];
    else if (!a.empty() && a[0] != '-' && bench_file.empty()) bench_file = a;
    else usage();
  }
  if (bench_file.empty()) usage();

  // The signals that end the program are taken by sigwait below, in no thread else.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  setenv("VORN_SIM_BENCH", bench_file.c_str(), 1);
  sim::bench &b = sim::bench::get();
  b.describe_once();
  std::vector<std::string> udcs = gadget::list_udcs();
  if (udcs.size() < b.probes.size()) {
    fprintf(stderr, "vorn-gadget: %zu probes but %zu USB device controllers\n", b.probes.size(), udcs.size());
    return 1;
  }
  g_gadgets.resize(b.probes.size());
  try {
    for (size_t i = 0; i < b.probes.size(); i++)
      gadget::create(g_gadgets[i], b.probes[i]->config, static_cast<int>(i), udcs[i], x);
  } catch (const std::exception &e) {
    fprintf(stderr, "vorn-gadget: %s\n", e.what());
    remove_all();
    return 1;
  }

  std::vector<std::thread> threads;
  for (size_t i = 0; i < b.probes.size(); i++) {
    gadget::usb_gadget &g = g_gadgets[i];
    sim::probe *p = b.probes[i].get();
    if (g.hid_fd >= 0) serve_hid(threads, p, g.hid_fd);
    if (g.ffs_ep0 >= 0) {
      threads.emplace_back(drain_events, g.ffs_ep0);
      serve_bulk(threads, p, g.ffs_out, g.ffs_in);
    }
  }
  for (std::thread &t : threads) t.detach();

  for (auto &p : b.probes) {
    if (!gadget::wait_enumerated(p->config, ENUMERATION_TIMEOUT_MS)) {
      fprintf(stderr, "vorn-gadget: the host did not enumerate the gadget\n");
      remove_all();
      return 1;
    }
  }
  if (!ready_file.empty()) std::ofstream(ready_file) << "ready\n";

  int sig = 0;
  sigwait(&stop, &sig);
  // The serving threads stay blocked on their files or end when the gadgets go; the bench is
  // not touched again once the lock is held.
  g_bench_mutex.lock();
  remove_all();
  sim::save_bench_state();
  if (!in_flight_file.empty()) {
    std::ofstream out(in_flight_file);
    for (served_interface &s : g_pipes) out << s.name << ' ' << s.pipe->most_outstanding() << '\n';
  }
  fflush(nullptr);
  _exit(0);
}
