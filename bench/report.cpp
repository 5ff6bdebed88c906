#include "report.h"

#include <algorithm>

namespace bench {

namespace {

// The derived figures of one row.
struct row_t {
  double kb;
  double exchanges_per_kb;
  double bytes_per_kb;
  double usb_ms, wire_ms, wait_ms, chip_ms, sleep_ms, other_ms, total_ms;
  double kb_per_s;
  double floor_ms;  // the larger of the wire time and the chip's busy time
  double ratio;     // modelled time over the floor
  double cpu_ms_per_mb;
};

row_t derive(const job_t &j) {
  const counters_t &c = j.cost;
  row_t r{};
  auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
  r.kb = j.bytes / 1024.0;
  r.exchanges_per_kb = static_cast<double>(c.exchanges) / r.kb;
  r.bytes_per_kb = static_cast<double>(c.usb_bytes) / r.kb;
  r.usb_ms = ms(c.usb_us);
  r.wire_ms = ms(c.wire_us);
  r.wait_ms = ms(c.wait_us);
  r.chip_ms = ms(c.chip_wait_us);
  r.sleep_ms = ms(c.sleep_us);
  r.total_ms = ms(c.total_us);
  // Whatever the causes above do not account for (reads that waited their limit among them).
  uint64_t known = c.usb_us + c.wire_us + c.chip_wait_us + c.sleep_us;
  r.other_ms = c.total_us > known ? ms(c.total_us - known) : 0.0;
  r.kb_per_s = c.total_us ? r.kb / (static_cast<double>(c.total_us) / 1e6) : 0.0;
  r.floor_ms = ms(std::max(c.wire_us, c.chip_busy_us));
  r.ratio = r.floor_ms > 0 ? r.total_ms / r.floor_ms : 0.0;
  r.cpu_ms_per_mb = ms(c.cpu_us) / (r.kb / 1024.0);
  return r;
}

}  // namespace

void print_table(FILE *out, const std::vector<job_t> &jobs, const startup_t &startup) {
  fprintf(out, "%-8s %-7s %-4s %6s %7s %9s %10s %9s %9s %9s %9s %9s %10s %9s %10s %8s %9s\n", "family", "job",
          "dap", "packet", "KB", "exch/KB", "bytes/KB", "usb ms", "wire ms", "chip ms", "sleep ms", "other ms",
          "total ms", "KB/s", "floor ms", "x floor", "cpu ms/MB");
  for (const job_t &j : jobs) {
    row_t r = derive(j);
    fprintf(out, "%-8s %-7s %-4s %6d %7.0f %9.2f %10.0f %9.1f %9.1f %9.1f %9.1f %9.1f %10.1f %9.1f %10.1f %8.1f %9.1f\n",
            j.family->label, operation_name(j.op), link_name(j.link).c_str(), j.link.packet_size, r.kb,
            r.exchanges_per_kb, r.bytes_per_kb, r.usb_ms, r.wire_ms, r.chip_ms, r.sleep_ms, r.other_ms, r.total_ms,
            r.kb_per_s, r.floor_ms, r.ratio, r.cpu_ms_per_mb);
  }
  if (startup.measured)
    fprintf(out, "start-up of vorn -l: %.2f ms wall, %.2f ms CPU (median of %d runs, exit status %d)\n",
            startup.wall_ms, startup.cpu_ms, startup.runs, startup.status);
}

bool write_csv(const std::string &path, const std::vector<job_t> &jobs, const startup_t &startup) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fprintf(f,
          "family,job,dap,packet,kb,exchanges,usb_bytes,exchanges_per_kb,bytes_per_kb,usb_ms,wire_ms,wait_ms,chip_ms,"
          "sleep_ms,other_ms,total_ms,kb_per_s,chip_busy_ms,floor_ms,ratio_to_floor,cpu_ms,cpu_ms_per_mb\n");
  for (const job_t &j : jobs) {
    row_t r = derive(j);
    fprintf(f, "%s,%s,%s,%d,%.0f,%llu,%llu,%.3f,%.1f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f\n",
            j.family->label, operation_name(j.op), link_name(j.link).c_str(), j.link.packet_size, r.kb,
            static_cast<unsigned long long>(j.cost.exchanges), static_cast<unsigned long long>(j.cost.usb_bytes),
            r.exchanges_per_kb, r.bytes_per_kb, r.usb_ms, r.wire_ms, r.wait_ms, r.chip_ms, r.sleep_ms, r.other_ms,
            r.total_ms, r.kb_per_s, static_cast<double>(j.cost.chip_busy_us) / 1000.0, r.floor_ms, r.ratio,
            static_cast<double>(j.cost.cpu_us) / 1000.0, r.cpu_ms_per_mb);
  }
  // The start-up row: its wall time as the total, its CPU time as the CPU time.
  if (startup.measured)
    fprintf(f, "vorn -l,start-up,,,,,,,,,,,,,,%.3f,,,,,%.3f,\n", startup.wall_ms, startup.cpu_ms);
  return fclose(f) == 0;
}

}  // namespace bench
