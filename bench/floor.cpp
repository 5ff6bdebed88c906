/*
 * Derives three lower bounds from a job's counters, takes the largest as its floor, and describes
 * in text the jobs whose virtual time falls under it.
 */
#include "floor.h"

#include <algorithm>
#include <cstdio>

#include "usb_link.h"

namespace bench {

const char *bound_name(bound_t b) {
  switch (b) {
    case bound_t::wire: return "wire";
    case bound_t::chip: return "chip";
    case bound_t::link: return "link";
  }
  return "?";
}

// The largest, not the sum, since the three may overlap: 3, 5 and 4 ms give 5.
double floor_t::ms() const { return std::max({wire_ms, chip_ms, link_ms}); }

// On a tie link wins over both others, and wire over chip: wire 2, chip 2, link 1 gives wire.
bound_t floor_t::bound() const {
  if (link_ms >= wire_ms && link_ms >= chip_ms) return bound_t::link;
  return chip_ms > wire_ms ? bound_t::chip : bound_t::wire;
}

floor_t floor_of(const job_t &j) {
  const counters_t &c = j.cost;
  const sim::usb_link_rate &link = sim::usb_link_of(j.link.bulk, j.link.packet_size);
  floor_t f;
  f.wire_ms = static_cast<double>(c.wire_us) / 1000.0;
  // The union, since two controllers busy together for 10 ms take 10 ms, not 20.
  f.chip_ms = static_cast<double>(c.chip_busy_union_us) / 1000.0;
  // Each way on its own: the commands out, the answers in.
  f.link_ms = std::max(sim::usb_payload_us(link, c.usb_out_payload), sim::usb_payload_us(link, c.usb_in_payload)) /
              1000.0;
  return f;
}

std::vector<std::string> below_floor(const std::vector<job_t> &jobs) {
  std::vector<std::string> out;
  for (const job_t &j : jobs) {
    floor_t f = floor_of(j);
    double total_ms = static_cast<double>(j.cost.total_us) / 1000.0;
    // A job exactly at its floor passes.
    if (total_ms >= f.ms()) continue;
    char line[300];
    snprintf(line, sizeof(line), "%s %s over %s/%d (%d packets): %.3f ms, below its floor of %.3f ms (%s)",
             j.family->label, operation_name(j.op), link_name(j.link).c_str(), j.link.packet_size, j.link.packets,
             total_ms, f.ms(), bound_name(f.bound()));
    out.push_back(line);
  }
  return out;
}

}  // namespace bench
