// The benchmark's jobs on the bench: a family's erase, program, verify and read over one probe
// link, each measured alone, and the check of block transfers against the packing rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "families.h"
#include "figures.h"

namespace bench {

enum class operation_t { erase, program, verify, read };
// In the order they run on a chip.
constexpr operation_t OPERATIONS[] = {operation_t::erase, operation_t::program, operation_t::verify, operation_t::read};
const char *operation_name(operation_t op);

// The probe's link: CMSIS-DAP v2 (bulk) or v1 (HID), with its packet size.
struct link_t {
  bool bulk;
  int packet_size;
};
std::string link_name(const link_t &link);

struct job_t {
  const family_t *family;
  operation_t op;
  link_t link;
  uint32_t bytes;  // the range the job covers
  counters_t cost;
};

// A fresh chip of the family on a fresh probe: erase (the driver's, which may clear the whole
// chip), then program, verify and read back job_bytes from the start of flash (rounded up to
// the family's granule; the whole flash when smaller), each as its own select ... deselect, as
// separate runs would. Files go in dir. The read-back must equal the image; a mismatch ends the
// benchmark.
std::vector<job_t> run_family(const family_t &family, const link_t &link, uint32_t job_bytes, uint32_t clock_hz,
                              const std::string &dir);

// The job running now, as text ("SAM D21 program over v1/64"); empty between jobs. A driver that
// fails ends the process, and the benchmark names the job on its way out.
const std::string &job_in_progress();

// Block writes and reads of job_bytes (and an unaligned range) on a plain RAM chip: their
// DAP_Transfer exchanges and transfers against what the packing rules give. Returns one line
// per mismatch, empty when all agree.
std::vector<std::string> check_packing(const link_t &link, uint32_t job_bytes, uint32_t clock_hz);

}  // namespace bench
