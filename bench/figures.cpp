/*
 * Turns the simulator's running totals, its virtual clock and the process's CPU time into the cost
 * of one job. A reading is taken before and after the driver call, and cost_between subtracts the
 * first from the second, then adds the one figure that subtraction cannot give.
 */
#include "figures.h"

#include <sys/resource.h>

#include "bench_stats.h"
#include "sim_time.h"

namespace bench {

// The later reading goes on the left: the fields are unsigned and would wrap. chip_busy_union_us
// stays 0 here.
counters_t counters_t::operator-(const counters_t &b) const {
  counters_t d;
  d.exchanges = exchanges - b.exchanges;
  d.usb_bytes = usb_bytes - b.usb_bytes;
  d.usb_out_payload = usb_out_payload - b.usb_out_payload;
  d.usb_in_payload = usb_in_payload - b.usb_in_payload;
  d.total_us = total_us - b.total_us;
  d.usb_us = usb_us - b.usb_us;
  d.wire_us = wire_us - b.wire_us;
  d.wait_us = wait_us - b.wait_us;
  d.chip_busy_us = chip_busy_us - b.chip_busy_us;
  d.chip_wait_us = chip_wait_us - b.chip_wait_us;
  d.sleep_us = sleep_us - b.sleep_us;
  d.timeout_us = timeout_us - b.timeout_us;
  d.cpu_us = cpu_us - b.cpu_us;
  d.model_cpu_us = model_cpu_us - b.model_cpu_us;
  return d;
}

static uint64_t cpu_time_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval &t) { return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

counters_t read_counters() {
  const sim::bench_stats &s = sim::stats();
  counters_t c;
  c.exchanges = s.usb_exchanges;
  c.usb_bytes = s.usb_bytes;
  c.usb_out_payload = s.usb_out_payload;
  c.usb_in_payload = s.usb_in_payload;
  c.total_us = sim::now_us();
  c.usb_us = s.usb_round_trip_us;
  c.wire_us = s.wire_us;
  c.wait_us = s.wait_retry_us;
  c.chip_busy_us = s.chip_busy_us;
  c.chip_wait_us = s.chip_stall_us;
  c.sleep_us = s.sleep_us;
  c.timeout_us = s.read_timeout_us;
  c.cpu_us = cpu_time_us();
  // Truncated at each reading, so 1999 ns and then 2000 ns show as 1 us apart.
  c.model_cpu_us = s.model_cpu_ns / 1000u;
  return c;
}

counters_t cost_between(const counters_t &before, const counters_t &after) {
  counters_t d = after - before;
  // Overlapping operations can only be merged over a span, so this needs both absolute clock
  // values.
  d.chip_busy_union_us = sim::chip_busy_within(before.total_us, after.total_us);
  return d;
}

}  // namespace bench
