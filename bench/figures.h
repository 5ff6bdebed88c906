// What one job cost on the bench: the counters read before and after it, and the figures the
// table derives from them.
#pragma once

#include <cstdint>

namespace bench {

// Counters of the bench and of the host process at one moment; a job's cost is the difference
// of two readings.
struct counters_t {
  uint64_t exchanges = 0;     // USB command packets
  uint64_t usb_bytes = 0;     // bytes on the USB, both directions
  uint64_t usb_out_payload = 0;  // the commands' bytes (no report ID, no padding)
  uint64_t usb_in_payload = 0;   // the answers' bytes (no padding)
  uint64_t total_us = 0;      // the bench's virtual clock
  uint64_t usb_us = 0;        // the USB's share of the exchanges
  uint64_t wire_us = 0;       // SWD/JTAG clocking, WAIT retries included
  uint64_t wait_us = 0;       // the WAIT retries alone
  uint64_t chip_busy_us = 0;  // flash-controller operations, start to end, each counted
  // The time some flash-controller operation ran: controllers at work together count once. Not
  // a reading but a span's (see cost_between).
  uint64_t chip_busy_union_us = 0;
  uint64_t chip_wait_us = 0;  // time that passed only for the chip (not behind an exchange)
  uint64_t sleep_us = 0;      // the program's sleeps
  uint64_t timeout_us = 0;    // reads that waited their limit
  uint64_t cpu_us = 0;        // host CPU time (user + system) of this process
  uint64_t model_cpu_us = 0;  // the part of it the bench's probes and chips took

  counters_t operator-(const counters_t &before) const;
};

// A reading now.
counters_t read_counters();
// The cost between two readings, with the chip's busy time between them.
counters_t cost_between(const counters_t &before, const counters_t &after);

}  // namespace bench
