// vorn-bench: on the virtual bench, every family's erase, program, verify and read over
// CMSIS-DAP v1 and v2 probes of 64, 512 and 1024-byte packets; the USB exchanges and bytes, the
// modelled time by cause, the physical floor (the wire, the chip or the USB link, whichever is
// longest) and the host CPU time of each job, as a table and as CSV. Block transfers are
// checked against the transfer queue's packing rules first, and every job against its floor
// after: any difference, or a job below its floor, fails the run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "families.h"
#include "floor.h"
#include "jobs.h"
#include "report.h"
#include "startup.h"

namespace {

constexpr uint32_t DEFAULT_JOB_KB = 64;
constexpr uint32_t DEFAULT_CLOCK_HZ = 16000000;  // the program's default SWD clock
constexpr int STARTUP_RUNS = 5;
constexpr int PACKET_SIZES[] = {64, 512, 1024};

const char USAGE[] =
    "Usage: vorn-bench [options]\n"
    "  --kb N         size of the program, verify and read jobs in KB (default 64; the whole\n"
    "                 flash where smaller)\n"
    "  --csv FILE     write the table as CSV to FILE (default vorn-bench.csv)\n"
    "  --clock HZ     SWD clock (default 16000000)\n"
    "  --packets N    the probe's packet count, the packets the engine keeps in flight (1 to\n"
    "                 255, default 1); may be repeated: every link runs at each count\n"
    "  --family NAME  only this family (its -t name); may be repeated\n"
    "  --link NAME    only this CMSIS-DAP version and packet size (v1/64, v2/512, ...); may be\n"
    "                 repeated\n"
    "  --job NAME     show only this job (erase, program, verify, read); may be repeated\n"
    "                 (all four still run: each needs the one before it)\n"
    "  --vorn PATH    the vorn program whose start-up 'vorn -l' is timed ('' to skip)\n"
    "  --markdown     print the table in Markdown\n"
    "  --summary      print only KB/s and the time over the floor by link and packet size, in\n"
    "                 Markdown\n"
    "  --strict       fail when a job has virtual time that no cause counted\n"
    "  -h, --help     this text\n";

struct options_t {
  uint32_t kb = DEFAULT_JOB_KB;
  std::string csv = "vorn-bench.csv";
  uint32_t clock_hz = DEFAULT_CLOCK_HZ;
  std::vector<uint32_t> packets;  // empty: 1
  std::vector<std::string> families;
  std::vector<std::string> jobs;
  std::vector<std::string> links;
  std::string vorn = VORN_PATH;
  bool markdown = false;
  bool strict = false;
  bool summary = false;
};

// Gives v1 at 64, 512 and 1024 bytes, then v2 at the same sizes. main() filters this list, so runs
// keep this order however the --link options were ordered.
std::vector<bench::link_t> all_links() {
  std::vector<bench::link_t> out;
  for (bool bulk : {false, true})
    for (int size : PACKET_SIZES) out.push_back({bulk, size});
  return out;
}

// The spelling --link is compared with, such as "v2/512".
std::string link_text(const bench::link_t &l) { return bench::link_name(l) + "/" + std::to_string(l.packet_size); }

// Base 0 accepts decimal, 0x hex and octal, so "010" is 8. Empty text, trailing characters
// ("64k"), zero and values above 32 bits are refused, and out changes only on success.
bool parse_number(const char *text, uint32_t &out) {
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v == 0 || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Status 2 separates a bad command line from a failed run, which returns 1.
[[noreturn]] void usage_error(const char *what) {
  fprintf(stderr, "vorn-bench: %s\n%s", what, USAGE);
  exit(2);
}

options_t parse(int argc, char **argv) {
  options_t o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage_error(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      fputs(USAGE, stdout);
      exit(0);
    } else if (a == "--kb") {
      if (!parse_number(value(), o.kb) || o.kb > 64) usage_error("--kb takes 1 to 64");
    } else if (a == "--csv") {
      o.csv = value();
    } else if (a == "--packets") {
      uint32_t n = 0;
      if (!parse_number(value(), n) || n > 255) usage_error("--packets takes 1 to 255");
      o.packets.push_back(n);
    } else if (a == "--clock") {
      if (!parse_number(value(), o.clock_hz)) usage_error("--clock takes a frequency in Hz");
    } else if (a == "--family") {
      o.families.push_back(value());
    } else if (a == "--link") {
      std::string name = value();
      bool known = false;
      for (const bench::link_t &l : all_links()) known = known || name == link_text(l);
      if (!known) usage_error(("no such link: " + name).c_str());
      o.links.push_back(name);
    } else if (a == "--job") {
      std::string name = value();
      bool known = false;
      for (bench::operation_t op : bench::OPERATIONS) known = known || name == bench::operation_name(op);
      if (!known) usage_error(("no such job: " + name).c_str());
      o.jobs.push_back(name);
    } else if (a == "--vorn") {
      o.vorn = value();
    } else if (a == "--markdown") {
      o.markdown = true;
    } else if (a == "--summary") {
      o.summary = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else {
      usage_error(("unknown option " + a).c_str());
    }
  }
  for (const std::string &name : o.families) {
    bool known = false;
    for (const bench::family_t &f : bench::families()) known = known || name == f.target;
    if (!known) usage_error(("no such family in the benchmark: " + name).c_str());
  }
  if (o.packets.empty()) o.packets.push_back(1);
  return o;
}

// Global because at_exit() takes no arguments; empty until the directory exists.
std::string g_temp_dir;

// Also on the way out of a run that a driver ended: the job it ended in, and the temporary files.
void at_exit() {
  // run_family() clears the name once a job is done, so text left here means the process is ending
  // inside a job or the packing check.
  if (!bench::job_in_progress().empty())
    fprintf(stderr, "vorn-bench: ended during %s\n", bench::job_in_progress().c_str());
  if (!g_temp_dir.empty()) {
    // With an error_code a failed removal is ignored; an exception leaving an exit handler would
    // terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(g_temp_dir, ignored);
  }
}

// An empty list passes every name, which is how an option that was not given filters nothing.
bool listed(const std::vector<std::string> &names, const std::string &name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}



}  // namespace

int main(int argc, char **argv) {
  options_t o = parse(argc, argv);
  std::vector<bench::link_t> links;
  for (const bench::link_t &l : all_links())
    if (listed(o.links, link_text(l))) links.push_back(l);
  uint32_t job_bytes = o.kb * 1024u;

  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return 1;
  }
  g_temp_dir = dir.data();
  atexit(at_exit);

  int status = 0;
  std::vector<bench::job_t> jobs;
  try {
    std::vector<std::string> mismatches;
    for (bench::link_t link : links)
      for (uint32_t n : o.packets) {
        link.packets = static_cast<int>(n);
        std::vector<std::string> m = bench::check_packing(link, job_bytes, o.clock_hz);
        mismatches.insert(mismatches.end(), m.begin(), m.end());
      }
    if (!mismatches.empty()) {
      fprintf(stderr, "vorn-bench: block transfers do not pack as the transfer queue's rules say:\n");
      for (const std::string &m : mismatches) fprintf(stderr, "  %s\n", m.c_str());
      status = 1;
    } else {
      printf("Block transfers pack as the rules say.\n");
      for (uint32_t n : o.packets)
        if (n != 1) printf("The probes buffer %u packets; the engine keeps as many in flight.\n", n);
    }
    // A family's rows at each packet count follow one another.
    for (bench::link_t link : links)
      for (const bench::family_t &f : bench::families())
        for (uint32_t n : o.packets) {
          if (!listed(o.families, f.target)) continue;
          link.packets = static_cast<int>(n);
          for (const bench::job_t &j : bench::run_family(f, link, job_bytes, o.clock_hz, dir.data()))
            if (listed(o.jobs, bench::operation_name(j.op))) jobs.push_back(j);
        }
  } catch (const std::exception &e) {
    fprintf(stderr, "vorn-bench: %s\n", e.what());
    status = 1;
  }

  // Every microsecond of a job belongs to one of the bench's causes; time that none counted
  // means a cause the table does not show.
  for (const bench::job_t &j : jobs) {
    const bench::counters_t &c = j.cost;
    uint64_t counted = c.usb_us + c.wire_us + c.chip_wait_us + c.sleep_us + c.timeout_us;
    if (c.total_us == counted) continue;
    fprintf(stderr, "vorn-bench: %s%s %s over %s/%d: %lld us of virtual time counted by no cause\n",
            o.strict ? "" : "warning: ", j.family->label, bench::operation_name(j.op), bench::link_name(j.link).c_str(),
            j.link.packet_size, static_cast<long long>(c.total_us) - static_cast<long long>(counted));
    if (o.strict) status = 1;
  }

  // No job may be faster than the wire, the chip or the link allow: one that is shows a bench
  // that lets time go missing.
  std::vector<std::string> below = bench::below_floor(jobs);
  for (const std::string &line : below) fprintf(stderr, "vorn-bench: %s\n", line.c_str());
  if (!below.empty()) status = 1;

  bench::startup_t startup;
  if (!o.vorn.empty()) startup = bench::time_startup(o.vorn, STARTUP_RUNS);

  if (o.summary)
    bench::print_summary(stdout, jobs);
  else
    bench::print_table(stdout, jobs, startup, o.markdown);
  if (!bench::write_csv(o.csv, jobs, startup)) {
    fprintf(stderr, "vorn-bench: cannot write %s\n", o.csv.c_str());
    status = 1;
  }
  return status;
}
