// The floor of a job: the least time any host could take for it with this probe, this link and
// this chip, and which of its terms sets it. The benchmark's self-check holds every job to it.
#pragma once

#include <string>
#include <vector>

#include "jobs.h"

namespace bench {

enum class bound_t { wire, chip, link };
const char *bound_name(bound_t b);

struct floor_t {
  double wire_ms = 0;  // SWD/JTAG clocking, WAIT retries included
  double chip_ms = 0;  // the chip's busy time, controllers working at once counted once
  double link_ms = 0;  // the job's payload each way at the link's best rate (sim/usb_link.h)
  double ms() const;
  bound_t bound() const;  // the largest term
};

floor_t floor_of(const job_t &j);

// The jobs that took less virtual time than their floor, a line each: the bench let something
// go faster than the wire, the chip or the USB can.
std::vector<std::string> below_floor(const std::vector<job_t> &jobs);

}  // namespace bench
