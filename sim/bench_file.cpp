#include "bench_file.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench.h"
#include "console.h"
#include "bench_stats.h"
#include "chip.h"
#include "sim_time.h"

namespace sim {

namespace {

// A chip whose state lives in a file, and the lock the run holds on that file from loading it
// to writing it back.
struct persisted_chip {
  chip *c;
  std::string path;
  int lock_fd;
};

struct recorded_probe {
  const probe *p;
  std::string path;
};

std::vector<persisted_chip> persisted;
std::vector<recorded_probe> recorded;
std::string time_path;
std::string stats_path;
bool save_registered = false;

// Splits a line into words; a word may be key="value with spaces".
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (ch == ' ' || ch == '\t')) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += ch;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  return words;
}

std::optional<std::u16string> usb_string(const std::string &value) {
  if (value == "-") return std::nullopt;
  std::u16string s;
  // The file is UTF-8; code points beyond ASCII become their UTF-16 units.
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + static_cast<size_t>(k) < value.size(); k++)
      cp = (cp << 6) | (static_cast<unsigned char>(value[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      s += static_cast<char16_t>(0xD800 + (cp >> 10));
      s += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      s += static_cast<char16_t>(cp);
    }
  }
  return s;
}

std::string resolve(const std::string &dir, const std::string &path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
#ifdef _WIN32
  // A path from a drive's root, or one on a drive ("C:\bench"), is not the bench file's.
  if (path[0] == '\\' || (path.size() >= 2 && path[1] == ':')) return path;
#endif
  return dir + "/" + path;
}

// Reads a chip's state file: the format line, then each blob as a line "<name> <size>", its
// size bytes and a newline. A missing file is a chip fresh from the factory. A file that is
// there but damaged (another format, a blob line that is not one, a blob running past the end of
// the file or without its newline, a blob named twice, no blob at all) is an error, so that the
// run ends before anything changed and the file is not overwritten at exit; *error names the
// line of the file and what is wrong with it.
enum class state_file { absent, read, invalid };

constexpr const char *STATE_FORMAT_LINE = "vorn-sim-state 1";

state_file read_state(const std::string &path, chip_state &state, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return state_file::absent;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    *error = "cannot be read";
    return state_file::invalid;
  }
  size_t pos = 0;
  int line = 1;
  auto fail = [&](const std::string &what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return state_file::invalid;
  };
  // The text up to the next newline, which is consumed; false when there is no newline.
  auto next_line = [&](std::string &text) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string::npos) return false;
    text = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string text;
  if (!next_line(text) || text != STATE_FORMAT_LINE) return fail("not a vorn-sim state file");
  std::map<std::string, int> blob_lines;
  while (pos < bytes.size()) {
    line++;
    if (!next_line(text)) return fail("the file ends inside the line of a blob");
    size_t space = text.find(' ');
    std::string name = text.substr(0, space);
    std::string size_text = space == std::string::npos ? "" : text.substr(space + 1);
    bool digits = !size_text.empty() && size_text.size() <= 19 &&
                  std::all_of(size_text.begin(), size_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (name.empty() || !digits)
      return fail("'" + escape_control(text) + "' is not a blob's name and size");
    uint64_t size = std::stoull(size_text);
    auto [first, fresh] = blob_lines.emplace(name, line);
    if (!fresh)
      return fail("blob '" + escape_control(name) + "' again (first at line " + std::to_string(first->second) + ")");
    uint64_t left = bytes.size() - pos;
    if (size >= left)
      return fail("blob '" + escape_control(name) + "' of " + size_text + " bytes runs past the end of the file (" +
                  std::to_string(left) + " bytes left)");
    if (bytes[pos + size] != '\n')
      return fail("blob '" + escape_control(name) + "' of " + size_text + " bytes is not followed by a newline");
    state[name].assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    // Lines are counted as a text editor shows them: a blob's own newlines count too.
    line += static_cast<int>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + size), '\n'));
    pos += size + 1;
    line++;
  }
  if (state.empty()) {
    line = 2;
    return fail("no blob after the format line");
  }
  return state_file::read;
}

// Locks a state file against other runs, through a lock file beside it (the state file itself
// is replaced by every write). Waits while another run holds it. Returns the descriptor that
// holds the lock, or -1 with the reason.
int lock_state(const std::string &path, std::string &reason) {
  std::string lock_path = path + ".lock";
#ifdef _WIN32
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_BINARY | O_NOINHERIT, 0644);
#else
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
#endif
  if (fd < 0) {
    reason = "cannot open '" + lock_path + "': " + strerror(errno);
    return -1;
  }
#ifdef _WIN32
  // The whole file's range, held until the descriptor is closed; LockFileEx waits for it.
  OVERLAPPED whole{};
  if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    reason = "cannot lock '" + lock_path + "': error " + std::to_string(GetLastError());
    close(fd);
    return -1;
  }
#else
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    reason = "cannot lock '" + lock_path + "': " + strerror(errno);
    close(fd);
    return -1;
  }
#endif
  return fd;
}

// Writes the state into a new file beside the old one and renames it into place, so that no
// run ever reads a half-written file. Returns the reason of a failure, empty on success.
std::string write_state(const std::string &path, const chip_state &state) {
  std::string fresh = path + ".new";
  FILE *out = fopen(fresh.c_str(), "wb");
  if (!out) return "cannot write '" + fresh + "': " + strerror(errno);
  bool ok = fprintf(out, "%s\n", STATE_FORMAT_LINE) > 0;
  for (const auto &[name, blob] : state) {
    ok = ok && fprintf(out, "%s %zu\n", name.c_str(), blob.size()) > 0;
    ok = ok && fwrite(blob.data(), 1, blob.size(), out) == blob.size();
    ok = ok && fputc('\n', out) != EOF;
  }
  ok = fflush(out) == 0 && ok;
  int saved_errno = errno;
#ifdef _WIN32
  ok = _commit(fileno(out)) == 0 && ok;
#else
  ok = fsync(fileno(out)) == 0 && ok;
#endif
  if (fclose(out) != 0) ok = false;
  if (!ok) {
    std::string reason = "cannot write '" + fresh + "': " + strerror(saved_errno ? saved_errno : errno);
    unlink(fresh.c_str());
    return reason;
  }
#ifdef _WIN32
  // rename() does not replace an existing file there.
  bool renamed = MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  bool renamed = rename(fresh.c_str(), path.c_str()) == 0;
#endif
  if (!renamed) {
    std::string reason = "cannot rename '" + fresh + "' to '" + path + "': " + strerror(errno);
    unlink(fresh.c_str());
    return reason;
  }
  return "";
}

std::string parse_probe(const std::vector<std::string> &words, probe_config &cfg) {
  bool hid = false, bulk = false;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string &w = words[i];
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
    uint32_t number = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
    if (key == "hid") hid = true;
    else if (key == "bulk") bulk = true;
    else if (key == "packet") cfg.packet_size = static_cast<int>(number);
    else if (key == "vid") cfg.vid = static_cast<uint16_t>(number);
    else if (key == "pid") cfg.pid = static_cast<uint16_t>(number);
    else if (key == "manufacturer") cfg.manufacturer = usb_string(value), cfg.info_vendor = value == "-" ? "" : value;
    else if (key == "product") cfg.product = usb_string(value), cfg.info_product = value == "-" ? "" : value;
    else if (key == "serial") cfg.serial = usb_string(value), cfg.info_serial = value == "-" ? "" : value;
    else if (key == "interface") cfg.interface_string = usb_string(value);
    else if (key == "info_vendor") cfg.info_vendor = value;
    else if (key == "info_product") cfg.info_product = value;
    else if (key == "info_serial") cfg.info_serial = value;
    else if (key == "firmware") cfg.info_firmware = value;
    else if (key == "caps") cfg.capabilities = static_cast<uint8_t>(number);
    else if (key == "caps_length") cfg.capabilities_length = static_cast<int>(number);
    else if (key == "latency_us") cfg.latency_us = number;
    else if (key == "packets" && number >= 1 && number <= 255) cfg.packet_count = static_cast<int>(number);
    else if (key == "packets") return "bad packet count in '" + w + "'";
    else if (key == "unopenable") cfg.unopenable = true;
    else if (key == "held") cfg.held = true;
    else return "unknown probe setting '" + key + "'";
  }
  if (!hid && !bulk) hid = bulk = true;
  cfg.hid = hid;
  cfg.bulk = bulk;
  return "";
}

// A whole number (base 0: 0x for hex), or nullopt.
std::optional<uint64_t> number_of(const std::string &text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text.c_str(), &end, 0);
  if (errno || *end != '\0') return std::nullopt;
  return n;
}

// A fault line: the faults, in force at once or armed by the line's trigger.
std::string parse_fault(const std::vector<std::string> &words, probe &owner) {
  probe_faults f;
  std::optional<fault_trigger> trigger;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string &w = words[i];
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq);
    std::optional<uint64_t> n = eq == std::string::npos ? std::optional<uint64_t>(1) : number_of(w.substr(eq + 1));
    if (!n || (key != "at" && *n > 1000000000u)) return "bad number in '" + w + "'";
    int count = static_cast<int>(*n);
    if (trigger && (key == "after" || key == "at" || key == "operation")) return "more than one trigger in a fault line";
    if (key == "wait") f.wait = count;
    else if (key == "fault") f.fault = count;
    else if (key == "no_ack") f.no_ack = count;
    else if (key == "wrong_echo") f.wrong_echo = count;
    else if (key == "short_answer") f.short_answer = count;
    else if (key == "stall") f.stall = count;
    else if (key == "silent") f.silent = *n != 0;
    else if (key == "unplug") f.unplugged = *n != 0;
    else if (key == "after") trigger = fault_trigger{fault_trigger::after_exchanges, *n, 0, {}, false};
    else if (key == "at" && *n <= 0xFFFFFFFFu) trigger = fault_trigger{fault_trigger::at_address, 0, static_cast<uint32_t>(*n), {}, false};
    else if (key == "operation" && *n > 0) trigger = fault_trigger{fault_trigger::at_operation, *n, 0, {}, false};
    else if (key == "at" || key == "operation") return "bad number in '" + w + "'";
    else return "unknown fault '" + key + "'";
  }
  if (!trigger) {
    owner.faults.add(f);
  } else {
    trigger->faults = f;
    owner.triggers.push_back(*trigger);
  }
  return "";
}

// The command processor only answers the capabilities in one or two bytes; any other length a
// bench asks for is answered here, so that the host's check of that length can be seen to work.
void answer_capabilities_as_given(probe &p) {
  int length = p.config.capabilities_length;
  if (length == 1 || length == 2) return;
  uint8_t capabilities = p.config.capabilities;
  p.intercept = [length, capabilities](const std::vector<uint8_t> &request) -> std::optional<std::vector<uint8_t>> {
    constexpr uint8_t ID_DAP_INFO = 0x00, INFO_CAPABILITIES = 0xF0;
    if (request.size() < 2 || request[0] != ID_DAP_INFO || request[1] != INFO_CAPABILITIES) return std::nullopt;
    std::vector<uint8_t> answer = {ID_DAP_INFO, static_cast<uint8_t>(std::clamp(length, 0, 255))};
    for (int i = 0; i < length && i < 8; i++) answer.push_back(i == 0 ? capabilities : 0);
    return answer;
  };
}

// One exchange as two lines: "> " and the request, "< " and the answer, bytes in hex.
void write_transcript(const std::string &path, const std::vector<exchange> &transcript) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return;
  auto line = [out](char direction, const std::vector<uint8_t> &bytes) {
    fputc(direction, out);
    for (uint8_t byte : bytes) fprintf(out, " %02x", byte);
    fputc('\n', out);
  };
  for (const exchange &e : transcript) {
    line('>', e.request);
    line('<', e.response);
  }
  fclose(out);
}

// A chip line: the model, its parameters and its state file, attached to the probe. A model
// refuses parameters (or a saved state) it cannot take by throwing; that is the line's error.
std::string parse_chip(const std::vector<std::string> &words, const std::string &dir, probe &owner) {
  chip_params params;
  std::string state_path;
  bool power_on = false;
  for (size_t i = 2; i < words.size(); i++) {
    size_t eq = words[i].find('=');
    std::string key = words[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "1" : words[i].substr(eq + 1);
    if (key == "state")
      state_path = resolve(dir, value);
    else if (key == "power_on")
      power_on = value != "0";
    else
      params[key] = value;
  }
  int lock_fd = -1;
  try {
    std::unique_ptr<chip> c = make_chip(words[1], params);
    if (!c) return "unknown chip model '" + words[1] + "'";
    chip_state state;
    if (!state_path.empty()) {
      std::string reason;
      lock_fd = lock_state(state_path, reason);
      if (lock_fd < 0) return reason;
      std::string damage;
      state_file found = read_state(state_path, state, &damage);
      if (found == state_file::invalid) {
        close(lock_fd);
        return "state file '" + state_path + "', " + damage;
      }
      if (found == state_file::read) {
        try {
          c->load(state);
        } catch (const std::exception &e) {
          close(lock_fd);
          return "state file '" + state_path + "': " + e.what();
        }
      }
    }
    if (power_on) c->power_on();
    chip &attached = owner.attach(std::move(c));
    if (!state_path.empty()) persisted.push_back({&attached, state_path, lock_fd});
  } catch (const std::exception &e) {
    if (lock_fd >= 0) close(lock_fd);
    return e.what();
  }
  return "";
}

// At exit: a state that cannot be written is the bench file's error, and the run's status.
void save_at_exit() {
  std::string error = save_bench_state();
  if (error.empty()) return;
  fprintf(stderr, "vorn-sim: bench file: %s\n", error.c_str());
  fflush(nullptr);
  _exit(1);  // exit() must not be called again from an exit handler
}

}  // namespace

std::string parse_bench_description(bench &b, const std::string &text, const std::string &dir) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  probe *last = nullptr;
  while (std::getline(in, line)) {
    number++;
    size_t hash = line.find('#');
    if (hash != std::string::npos && line.find('"') > hash) line.resize(hash);
    std::vector<std::string> words = split_words(line);
    if (words.empty()) continue;
    std::string error;
    if (words[0] == "probe") {
      probe_config cfg;
      error = parse_probe(words, cfg);
      if (error.empty()) {
        last = &b.add_probe(cfg);
        answer_capabilities_as_given(*last);
      }
    } else if (words[0] == "chip" || words[0] == "fault") {
      if (!last) {
        error = "'" + words[0] + "' before any probe";
      } else if (words[0] == "fault") {
        error = parse_fault(words, *last);
      } else if (words.size() < 2) {
        error = "chip model missing";
      } else {
        error = parse_chip(words, dir, *last);
      }
    } else if (words[0] == "transcript" && words.size() == 2) {
      if (!last)
        error = "'transcript' before any probe";
      else
        recorded.push_back({last, resolve(dir, words[1])});
    } else if (words[0] == "time" && words.size() == 2) {
      time_path = resolve(dir, words[1]);
    } else if (words[0] == "stats" && words.size() == 2) {
      stats_path = resolve(dir, words[1]);
    } else {
      error = "unknown line";
    }
    if (!error.empty()) return "line " + std::to_string(number) + ": " + error;
  }
  if ((!persisted.empty() || !recorded.empty() || !time_path.empty() || !stats_path.empty()) && !save_registered) {
    save_registered = true;
    atexit(save_at_exit);
  }
  return "";
}

std::string save_bench_state() {
  std::string error;
  for (const persisted_chip &p : persisted) {
    chip_state state;
    p.c->run_ends();
    p.c->save(state);
    std::string reason = write_state(p.path, state);
    if (error.empty()) error = reason;
    close(p.lock_fd);
  }
  persisted.clear();
  for (const recorded_probe &r : recorded) write_transcript(r.path, r.p->transcript);
  if (!time_path.empty()) {
    std::ofstream out(time_path, std::ios::binary | std::ios::trunc);
    out << now_us() << '\n';
  }
  if (!stats_path.empty()) {
    const bench_stats &s = stats();
    std::ofstream out(stats_path, std::ios::binary | std::ios::trunc);
    out << "total_us " << now_us() << "\nusb_exchanges " << s.usb_exchanges << "\nusb_bytes " << s.usb_bytes
        << "\nusb_round_trip_us " << s.usb_round_trip_us << "\nwire_us " << s.wire_us << "\nwait_retry_us "
        << s.wait_retry_us << "\nchip_busy_us " << s.chip_busy_us << "\nchip_stall_us " << s.chip_stall_us
        << "\nsleep_us " << s.sleep_us << "\nread_timeout_us " << s.read_timeout_us << "\nusb_out_payload "
        << s.usb_out_payload << "\nusb_in_payload " << s.usb_in_payload << "\nchip_busy_union_us "
        << chip_busy_within(0, now_us()) << "\nhost_us " << s.host_us << '\n';
  }
  return error;
}

void forget_bench_state() {
  for (const persisted_chip &p : persisted) close(p.lock_fd);
  persisted.clear();
  recorded.clear();
  time_path.clear();
  stats_path.clear();
}

void load_bench_description(bench &b) {
  const char *path = getenv("VORN_SIM_BENCH");
  std::string text, dir;
  if (path && *path) {
    std::ifstream in(path);
    if (!in) {
      fprintf(stderr, "vorn-sim: cannot read the bench file '%s'\n", path);
      exit(1);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    std::string p(path);
#ifdef _WIN32
    size_t slash = p.find_last_of("/\\");
#else
    size_t slash = p.rfind('/');
#endif
    dir = slash == std::string::npos ? "." : p.substr(0, slash);
  } else {
    text = "probe hid bulk\nchip samd id=0x10010300 flash_kb=256\n";
  }
  std::string error = parse_bench_description(b, text, dir);
  if (!error.empty()) {
    fprintf(stderr, "vorn-sim: bench file: %s\n", error.c_str());
    exit(1);
  }
}

}  // namespace sim
