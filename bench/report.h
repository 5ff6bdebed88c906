// The benchmark's table on the console and the same rows as CSV.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "jobs.h"

namespace bench {

// The start-up of the real program listing probes, timed on the host.
struct startup_t {
  bool measured = false;
  double wall_ms = 0;
  double cpu_ms = 0;
  int runs = 0;
  int status = 0;  // the exit status of the last run
};

// Fixed-width columns, or a Markdown table.
void print_table(FILE *out, const std::vector<job_t> &jobs, const startup_t &startup, bool markdown);
// Two Markdown tables, one column per link and packet size: KB/s of each family's jobs, and
// their time over the floor with the floor's term; a cell gives the figure at each packet count
// that ran ("46 / 52": at 1 and at 4).
void print_summary(FILE *out, const std::vector<job_t> &jobs);
// Returns false when the file cannot be written.
bool write_csv(const std::string &path, const std::vector<job_t> &jobs, const startup_t &startup);

}  // namespace bench
