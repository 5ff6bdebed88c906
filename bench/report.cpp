#include "report.h"

#include <algorithm>

#include "floor.h"

namespace bench {

namespace {

// The derived figures of one row.
struct row_t {
  double kb;
  double exchanges;
  double usb_bytes;
  double exchanges_per_kb;
  double bytes_per_kb;
  double usb_ms, wire_ms, wait_ms, chip_ms, sleep_ms, other_ms, total_ms;
  double kb_per_s;
  double chip_busy_ms;   // each operation counted
  double busy_union_ms;  // controllers at work together counted once
  double link_ms;        // the link's own limit
  double floor_ms;       // the largest of the wire time, the chip's busy time and the link's limit
  bound_t bound;         // which of them
  double ratio;          // modelled time over the floor
  double cpu_ms;         // the whole process
  double cpu_ms_per_mb;
  double model_cpu_ms;   // the bench's share of it
  double host_cpu_ms_per_mb;  // the rest: the program's own
};

row_t derive(const job_t &j) {
  const counters_t &c = j.cost;
  row_t r{};
  auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
  r.kb = j.bytes / 1024.0;
  r.exchanges = static_cast<double>(c.exchanges);
  r.usb_bytes = static_cast<double>(c.usb_bytes);
  r.exchanges_per_kb = r.exchanges / r.kb;
  r.bytes_per_kb = r.usb_bytes / r.kb;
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
  r.chip_busy_ms = ms(c.chip_busy_us);
  floor_t f = floor_of(j);
  r.busy_union_ms = f.chip_ms;
  r.link_ms = f.link_ms;
  r.floor_ms = f.ms();
  r.bound = f.bound();
  r.ratio = r.floor_ms > 0 ? r.total_ms / r.floor_ms : 0.0;
  r.cpu_ms = ms(c.cpu_us);
  r.cpu_ms_per_mb = r.cpu_ms / (r.kb / 1024.0);
  r.model_cpu_ms = std::min(ms(c.model_cpu_us), r.cpu_ms);
  r.host_cpu_ms_per_mb = (r.cpu_ms - r.model_cpu_ms) / (r.kb / 1024.0);
  return r;
}

// A numeric column: its heading in the table and in the CSV, the table's width and decimals,
// the CSV's decimals, and whether the table shows it (the CSV has every column).
struct column_t {
  const char *head;
  const char *csv_head;
  int width;
  int decimals;
  int csv_decimals;
  bool in_table;
  // The row_t member this column prints, read as r.*c.field.
  double row_t::*field;
};

const column_t COLUMNS[] = {
    {"KB", "kb", 5, 0, 0, true, &row_t::kb},
    {"exch", "exchanges", 6, 0, 0, false, &row_t::exchanges},
    {"bytes", "usb_bytes", 9, 0, 0, false, &row_t::usb_bytes},
    {"exch/KB", "exchanges_per_kb", 8, 2, 3, true, &row_t::exchanges_per_kb},
    {"bytes/KB", "bytes_per_kb", 8, 0, 1, true, &row_t::bytes_per_kb},
    {"usb ms", "usb_ms", 8, 1, 3, true, &row_t::usb_ms},
    {"wire ms", "wire_ms", 8, 1, 3, true, &row_t::wire_ms},
    {"wait ms", "wait_ms", 8, 1, 3, true, &row_t::wait_ms},
    {"chip ms", "chip_ms", 8, 1, 3, true, &row_t::chip_ms},
    {"sleep ms", "sleep_ms", 8, 1, 3, true, &row_t::sleep_ms},
    {"other ms", "other_ms", 8, 1, 3, true, &row_t::other_ms},
    {"total ms", "total_ms", 9, 1, 3, true, &row_t::total_ms},
    {"KB/s", "kb_per_s", 7, 1, 2, true, &row_t::kb_per_s},
    {"busy ms", "chip_busy_ms", 8, 1, 3, false, &row_t::chip_busy_ms},
    {"busy ms", "chip_busy_union_ms", 8, 1, 3, true, &row_t::busy_union_ms},
    {"link ms", "link_ms", 8, 1, 3, true, &row_t::link_ms},
    {"floor ms", "floor_ms", 9, 1, 3, true, &row_t::floor_ms},
    {"x floor", "ratio_to_floor", 7, 2, 3, true, &row_t::ratio},
    {"cpu ms", "cpu_ms", 7, 1, 3, false, &row_t::cpu_ms},
    {"cpu ms/MB", "cpu_ms_per_mb", 9, 1, 3, false, &row_t::cpu_ms_per_mb},
    {"bench cpu ms", "bench_cpu_ms", 7, 1, 3, false, &row_t::model_cpu_ms},
    {"cpu ms/MB", "vorn_cpu_ms_per_mb", 9, 1, 3, true, &row_t::host_cpu_ms_per_mb},
};

}  // namespace

void print_table(FILE *out, const std::vector<job_t> &jobs, const startup_t &startup, bool markdown) {
  const char *sep = markdown ? " | " : " ";
  auto begin = [&] {
    if (markdown) fputs("| ", out);
  };
  auto end = [&] { fputs(markdown ? " |\n" : "\n", out); };

  begin();
  fprintf(out, "%-8s%s%-7s%s%-3s%s%6s%s%2s", "family", sep, "job", sep, "dap", sep, "packet", sep, "in");
  for (const column_t &c : COLUMNS)
    if (c.in_table) fprintf(out, "%s%*s", sep, c.width, c.head);
  fprintf(out, "%s%-5s", sep, "bound");
  end();
  if (markdown) {
    fputs("|---|---|---|---:|---:", out);
    for (const column_t &c : COLUMNS)
      if (c.in_table) fputs("|---:", out);
    fputs("|---|\n", out);
  }
  for (const job_t &j : jobs) {
    row_t r = derive(j);
    begin();
    fprintf(out, "%-8s%s%-7s%s%-3s%s%6d%s%2d", j.family->label, sep, operation_name(j.op), sep,
            link_name(j.link).c_str(), sep, j.link.packet_size, sep, j.link.packets);
    for (const column_t &c : COLUMNS)
      if (c.in_table) fprintf(out, "%s%*.*f", sep, c.width, c.decimals, r.*c.field);
    fprintf(out, "%s%-5s", sep, bound_name(r.bound));
    end();
  }
  if (startup.measured)
    fprintf(out, "%sstart-up of vorn -l: %.2f ms wall, %.2f ms CPU (median of %d runs, exit status %d)\n",
            markdown ? "\n" : "", startup.wall_ms, startup.cpu_ms, startup.runs, startup.status);
}

namespace {

bool same_link(const link_t &a, const link_t &b) { return a.bulk == b.bulk && a.packet_size == b.packet_size; }

// One Markdown table, a line per family and job (in the order they first appear), a column per
// link and packet size; a cell holds the given figure of the job (with the given decimals) at
// each packet count that ran, in the order they ran, and what `last` adds after them (from the
// last count's job).
void print_by_link(FILE *out, const std::vector<job_t> &jobs, int decimals, double (*figure)(const row_t &),
                   std::string (*last)(const row_t &)) {
  std::vector<link_t> links;
  for (const job_t &j : jobs)
    if (std::none_of(links.begin(), links.end(), [&](const link_t &l) { return same_link(l, j.link); }))
      links.push_back(j.link);

  fputs("| family | job |", out);
  for (const link_t &l : links) fprintf(out, " %s/%d |", link_name(l).c_str(), l.packet_size);
  fputs("\n|---|---|", out);
  for (size_t i = 0; i < links.size(); i++) fputs("---:|", out);
  fputs("\n", out);
  for (size_t i = 0; i < jobs.size(); i++) {
    const job_t &first = jobs[i];
    bool seen = false;
    for (size_t k = 0; k < i; k++) seen = seen || (jobs[k].family == first.family && jobs[k].op == first.op);
    if (seen) continue;
    fprintf(out, "| %s | %s |", first.family->label, operation_name(first.op));
    for (const link_t &l : links) {
      std::string cell;
      const job_t *latest = nullptr;
      for (const job_t &j : jobs) {
        if (j.family != first.family || j.op != first.op || !same_link(j.link, l)) continue;
        char text[32];
        snprintf(text, sizeof(text), "%.*f", decimals, figure(derive(j)));
        cell += (cell.empty() ? "" : " / ") + std::string(text);
        latest = &j;
      }
      if (latest && last) cell += last(derive(*latest));
      fprintf(out, " %s |", cell.c_str());
    }
    fputs("\n", out);
  }
}

}  // namespace

void print_summary(FILE *out, const std::vector<job_t> &jobs) {
  std::vector<int> counts;
  for (const job_t &j : jobs)
    if (std::find(counts.begin(), counts.end(), j.link.packets) == counts.end()) counts.push_back(j.link.packets);
  std::string order;
  for (int n : counts) order += (order.empty() ? "" : " / ") + std::to_string(n);
  fprintf(out, "KB/s by link and packet size, with %s packet%s in flight:\n\n", order.c_str(),
          order == "1" ? "" : "s");
  print_by_link(out, jobs, 0, [](const row_t &r) { return r.kb_per_s; }, nullptr);
  fprintf(out, "\nThe time over the floor, with %s packet%s in flight, and the floor's term at the last count:\n\n",
          order.c_str(), order == "1" ? "" : "s");
  print_by_link(out, jobs, 2, [](const row_t &r) { return r.ratio; },
                [](const row_t &r) { return std::string(" ") + bound_name(r.bound); });
}

bool write_csv(const std::string &path, const std::vector<job_t> &jobs, const startup_t &startup) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs("family,job,dap,packet,packets", f);
  for (const column_t &c : COLUMNS) fprintf(f, ",%s", c.csv_head);
  fputs(",floor_bound\n", f);
  for (const job_t &j : jobs) {
    row_t r = derive(j);
    fprintf(f, "%s,%s,%s,%d,%d", j.family->label, operation_name(j.op), link_name(j.link).c_str(), j.link.packet_size,
            j.link.packets);
    for (const column_t &c : COLUMNS) fprintf(f, ",%.*f", c.csv_decimals, r.*c.field);
    fprintf(f, ",%s\n", bound_name(r.bound));
  }
  // The start-up of vorn -l: its wall time in the total column, its CPU time in the CPU column.
  if (startup.measured) {
    fputs("vorn -l,start-up,,,", f);
    for (const column_t &c : COLUMNS) {
      fputs(",", f);
      if (c.field == &row_t::total_ms) fprintf(f, "%.3f", startup.wall_ms);
      if (c.field == &row_t::cpu_ms) fprintf(f, "%.3f", startup.cpu_ms);
    }
    fputs(",\n", f);
  }
  return fclose(f) == 0;
}

}  // namespace bench
