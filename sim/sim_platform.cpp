// The platform interface over the bench: the virtual probes appear as HID interfaces and USB
// devices with real descriptors, and exchanges go to their command processors.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bench.h"
#include "bench_stats.h"
#include "dap_command.h"
#include "platform/platform.h"
#include "sim_time.h"
#include "usb_descriptors.h"

namespace {

constexpr const char *HID_PREFIX = "sim:hid:";
constexpr const char *USB_PREFIX = "sim:usb:";

// How far virtual time has run ahead of the host. With packets in flight the probe works on
// while the host has not yet waited for it: the host's time is now_us() less this lead, and it
// catches up as the host reads the answers. Whatever else passes time (a sleep, a chip
// operation) moves both alike.
uint64_t g_lead_us = 0;

uint64_t host_now_us() { return sim::now_us() - g_lead_us; }

// Moves the host's time on; returns how far virtual time had to follow it.
uint64_t set_host_us(uint64_t host_us) {
  uint64_t now = sim::now_us();
  if (host_us < now) {
    g_lead_us = now - host_us;
    return 0;
  }
  sim::advance_us(host_us - now);
  g_lead_us = 0;
  return host_us - now;
}

// The errors of a device that has gone from the USB, as Linux gives them.
constexpr const char *GONE = "No such device";

bool gone(const sim::probe *p) { return p->faults.unplugged; }

uint64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The probe a path names ("sim:hid:<index>" or "sim:usb:<index>"), or null.
sim::probe *probe_at(const std::string &path, const char *prefix) {
  size_t prefix_length = std::strlen(prefix);
  if (path.compare(0, prefix_length, prefix) != 0 || path.size() == prefix_length) return nullptr;
  size_t index = 0;
  for (size_t i = prefix_length; i < path.size(); i++) {
    if (path[i] < '0' || path[i] > '9') return nullptr;
    index = index * 10 + static_cast<size_t>(path[i] - '0');
    if (index > sim::bench::get().probes.size()) return nullptr;
  }
  auto &probes = sim::bench::get().probes;
  return index < probes.size() && !gone(probes[index].get()) ? probes[index].get() : nullptr;
}

void fail(platform_error_t &err, bool permission, const char *reason) {
  err.permission = permission;
  err.reason = reason;
}

void open_probe(sim::probe *p, bool bulk) {
  sim::bench::get().opened = p;
  sim::bench::get().opened_bulk = bulk;
  g_lead_us = 0;
}

}  // namespace

bool platform_hid_list(std::vector<platform_hid_t> &out) {
  out.clear();
  sim::bench &b = sim::bench::get();
  b.describe_once();
  if (!b.hid_listable) return false;
  for (size_t i = 0; i < b.probes.size(); i++) {
    const sim::probe_config &c = b.probes[i]->config;
    if (!c.hid || gone(b.probes[i].get())) continue;
    platform_hid_t row;
    row.path = HID_PREFIX + std::to_string(i);
    row.manufacturer = c.manufacturer;
    row.product = c.product;
    row.serial = c.serial;
    row.vid = c.vid;
    row.pid = c.pid;
    row.input_report_length = sim::usb_hid_input_report_length(c);
    row.output_report_length = sim::usb_hid_output_report_length(c);
    out.push_back(std::move(row));
  }
  return true;
}

bool platform_usb_list(std::vector<platform_usb_t> &out) {
  out.clear();
  sim::bench &b = sim::bench::get();
  b.describe_once();
  if (!b.usb_listable) return false;
  for (size_t i = 0; i < b.probes.size(); i++) {
    const sim::probe_config &c = b.probes[i]->config;
    if (gone(b.probes[i].get())) continue;
    platform_usb_t row;
    row.path = USB_PREFIX + std::to_string(i);
    row.device_descriptor = sim::usb_device_descriptor(c);
    row.config_descriptor = sim::usb_config_descriptor(c);
    if (auto bulk = sim::usb_find_bulk_interface(row.config_descriptor)) {
      if (auto text = sim::usb_string_descriptor(c, bulk->string_index); text && bulk->string_index) {
        std::u16string units;
        for (size_t k = 2; k + 1 < text->size(); k += 2)
          units += static_cast<char16_t>((*text)[k] | ((*text)[k + 1] << 8));
        row.interface_names.emplace_back(bulk->number, sim::utf16_to_utf8(units));
      }
    }
    out.push_back(std::move(row));
  }
  return true;
}

bool platform_usb_read_strings(const std::string &path, const std::vector<uint8_t> &indices,
                               std::vector<std::optional<std::vector<uint8_t>>> &out, platform_error_t &err) {
  out.clear();
  sim::probe *p = probe_at(path, USB_PREFIX);
  if (!p) {
    fail(err, false, GONE);
    return false;
  }
  if (p->config.unopenable) {
    fail(err, true, "Permission denied");
    return false;
  }
  for (uint8_t index : indices) out.push_back(sim::usb_string_descriptor(p->config, index));
  return true;
}

platform_open_result_t platform_hid_open(const std::string &path, platform_error_t &err, bool hold) {
  sim::probe *p = probe_at(path, HID_PREFIX);
  if (!p || !p->config.hid) {
    fail(err, false, "No such file or directory");
    return PLATFORM_OPEN_FAILED;
  }
  if (p->config.unopenable) {
    fail(err, true, "Permission denied");
    return PLATFORM_OPEN_FAILED;
  }
  if (hold && p->config.held) {
    fail(err, false, "Resource temporarily unavailable");
    return PLATFORM_OPEN_BUSY;
  }
  open_probe(p, false);
  return PLATFORM_OPEN_OK;
}

platform_open_result_t platform_bulk_open(const std::string &path, int interface_number, int ep_out, int ep_in,
                                          platform_error_t &err) {
  sim::probe *p = probe_at(path, USB_PREFIX);
  if (!p) {
    fail(err, false, "No such device (it may have been disconnected)");
    return PLATFORM_OPEN_FAILED;
  }
  if (p->config.unopenable) {
    fail(err, true, "Permission denied");
    return PLATFORM_OPEN_FAILED;
  }
  auto bulk = p->config.bulk ? sim::usb_find_bulk_interface(sim::usb_config_descriptor(p->config)) : std::nullopt;
  if (!bulk || bulk->number != interface_number) {
    fail(err, false, "Entity not found");
    return PLATFORM_CLAIM_FAILED;
  }
  if (p->config.held) {
    fail(err, false, "Resource busy");
    return PLATFORM_OPEN_BUSY;
  }
  if (bulk->ep_out != ep_out || bulk->ep_in != ep_in) {
    fail(err, false, "Invalid parameter");
    return PLATFORM_OPEN_FAILED;
  }
  open_probe(p, true);
  return PLATFORM_OPEN_OK;
}

int platform_write(const uint8_t *data, int length) {
  sim::bench &b = sim::bench::get();
  sim::probe *p = b.opened;
  if (p) p->arm_due_triggers();
  if (!p || !data || length <= 0 || gone(p)) return -1;
  std::vector<uint8_t> command;
  if (b.opened_bulk) {
    if (length > p->config.packet_size) return -1;
    command.assign(data, data + length);
  } else {
    // One whole output report: the report ID 0, then the report.
    if (length != sim::usb_hid_output_report_length(p->config) || data[0] != 0) return -1;
    const uint8_t *report = data + 1;
    size_t report_size = static_cast<size_t>(length - 1);
    size_t command_length = sim::dap_command_length(report, report_size).value_or(report_size);
    command.assign(report, report + command_length);
  }
  uint64_t host = host_now_us();
  uint64_t cpu_start = process_cpu_ns();
  bool taken = p->write_packet(command, host);
  sim::stats().model_cpu_ns += process_cpu_ns() - cpu_start;
  sim::stats().usb_round_trip_us += set_host_us(host);  // a write that waited for room
  if (!taken) return -1;
  sim::stats().usb_bytes += static_cast<uint64_t>(length);
  sim::stats().usb_out_payload += command.size();
  return length;
}

int platform_read(uint8_t *data, int length, int timeout_ms) {
  sim::bench &b = sim::bench::get();
  sim::probe *p = b.opened;
  if (!p || !data || length < 0 || gone(p)) return -1;
  uint64_t limit_us = timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) * 1000u : 0;
  uint64_t host = host_now_us();
  // How long the oldest answer keeps the read waiting.
  uint64_t wait_us = UINT64_MAX;
  if (!p->answers.empty()) wait_us = p->answers.front().ready_us - std::min(host, p->answers.front().ready_us);
  if (wait_us > limit_us) {
    // Nothing comes within the limit: the read waits it out. A late answer stays queued, as a
    // real one would arrive after all.
    sim::stats().read_timeout_us += set_host_us(host + limit_us);
    return -1;
  }
  std::vector<uint8_t> answer = std::move(p->answers.front().bytes);
  p->answers.pop_front();
  // The wait beyond the probe's work is the USB's round trip, less what packets in flight
  // overlapped of it.
  sim::stats().usb_round_trip_us += set_host_us(host + wait_us);
  sim::stats().usb_in_payload += answer.size();
  if (b.opened_bulk) {
    // A bulk IN transfer longer than the host's buffer overflows.
    if (answer.size() > static_cast<size_t>(length)) return -1;
    std::copy(answer.begin(), answer.end(), data);
    sim::stats().usb_bytes += answer.size();
    return static_cast<int>(answer.size());
  }
  // One whole input report, without a report-ID byte: the answer, then zeros.
  size_t report_size = static_cast<size_t>(sim::usb_hid_input_report_length(p->config) - 1);
  answer.resize(report_size, 0);
  size_t n = std::min(report_size, static_cast<size_t>(length));
  std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n), data);
  sim::stats().usb_bytes += report_size;
  return static_cast<int>(n);
}

// The probe keeps the answers the host did not read, as a real one does.
void platform_close() {
  g_lead_us = 0;
  sim::bench::get().opened = nullptr;
  sim::bench::get().opened_bulk = false;
}
