// What the bench counts while a run goes on, for measuring where a run's time goes: each
// figure in virtual microseconds unless its name says otherwise. Reset with virtual time.
#pragma once

#include <cstdint>

namespace sim {

struct bench_stats {
  uint64_t usb_exchanges = 0;      // command packets answered (or dropped by a silent probe)
  uint64_t usb_bytes = 0;          // bytes on the USB, both directions, as the transport framed them
  uint64_t usb_out_payload = 0;    // the commands' bytes, host to probe (no report ID, no padding)
  uint64_t usb_in_payload = 0;     // the answers' bytes, probe to host (no padding)
  uint64_t usb_round_trip_us = 0;  // the USB's share of the exchanges (frames between OUT and IN),
                                   // less what packets in flight overlapped with the probe's work
  uint64_t wire_us = 0;            // SWD and JTAG clock cycles, WAIT retries included
  uint64_t wait_retry_us = 0;      // the part of wire_us spent on transfers answered WAIT
  uint64_t chip_busy_us = 0;       // flash-controller operations, each from its start to its end or cut
                                   // (controllers working at once each count theirs)
  uint64_t chip_stall_us = 0;      // time passed only to let an operation end (a reset waiting for it)
  uint64_t sleep_us = 0;           // the program's sleeps
  uint64_t read_timeout_us = 0;    // reads that waited their limit for an answer that did not come
  uint64_t host_us = 0;            // time that passed only because the host took it between packets
                                   // (the bench behind a real kernel follows real time)
  uint64_t model_cpu_ns = 0;       // host CPU time (not virtual) the probes spent on the commands:
                                   // the bench's own cost, to tell apart from the program's
};

bench_stats &stats();
// Lets wire time pass on virtual time and counts it.
void spend_wire_us(uint64_t us);
// Counts a flash-controller operation that ran from start_us to end_us: its length into
// chip_busy_us, and its span for chip_busy_within().
void count_chip_busy(uint64_t start_us, uint64_t end_us);
// The time between from_us and to_us during which at least one counted operation ran:
// controllers that work at the same time (two flash banks erasing at once) count once.
uint64_t chip_busy_within(uint64_t from_us, uint64_t to_us);
// Lets time pass that only the chip takes while the debugger's access waits for it (a flash read
// behind the bus), and counts it as busy time that no exchange covers.
void spend_chip_us(uint64_t us);

}  // namespace sim
