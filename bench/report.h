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
// KB/s of each family's jobs in Markdown, one column per link and packet size, and the job's
// lowest floor over them (its wire time differs a little with the packet size).
void print_summary(FILE *out, const std::vector<job_t> &jobs);
// Returns false when the file cannot be written.
bool write_csv(const std::string &path, const std::vector<job_t> &jobs, const startup_t &startup);

}  // namespace bench
