#include "bench_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench.h"
#include "chip.h"
#include "sim_time.h"

namespace sim {

namespace {

struct persisted_chip {
  chip *c;
  std::string path;
};

struct recorded_probe {
  const probe *p;
  std::string path;
};

std::vector<persisted_chip> persisted;
std::vector<recorded_probe> recorded;
std::string time_path;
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
  return dir + "/" + path;
}

// Reads a chip's state file. A missing file is a chip fresh from the factory; a file that is
// there but not a state file is an error, so that it is not overwritten at exit.
enum class state_file { absent, read, invalid };

state_file read_state(const std::string &path, chip_state &state) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return state_file::absent;
  std::string magic;
  std::getline(in, magic);
  if (magic != "vorn-sim-state 1") return state_file::invalid;
  std::string name;
  size_t size = 0;
  while (in >> name >> size) {
    in.get();  // the newline after the header
    std::vector<uint8_t> blob(size);
    in.read(reinterpret_cast<char *>(blob.data()), static_cast<std::streamsize>(size));
    if (!in) return state_file::invalid;
    in.get();  // the newline after the blob
    state[name] = std::move(blob);
  }
  return in.eof() ? state_file::read : state_file::invalid;
}

void write_state(const std::string &path, const chip_state &state) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "vorn-sim-state 1\n";
  for (const auto &[name, blob] : state) {
    out << name << ' ' << blob.size() << '\n';
    out.write(reinterpret_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.size()));
    out << '\n';
  }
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
    else if (key == "unopenable") cfg.unopenable = true;
    else if (key == "held") cfg.held = true;
    else return "unknown probe setting '" + key + "'";
  }
  if (!hid && !bulk) hid = bulk = true;
  cfg.hid = hid;
  cfg.bulk = bulk;
  return "";
}

std::string parse_fault(const std::vector<std::string> &words, probe_faults &f) {
  for (size_t i = 1; i < words.size(); i++) {
    const std::string &w = words[i];
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq);
    int n = eq == std::string::npos ? 1 : atoi(w.c_str() + eq + 1);
    if (key == "wait") f.wait = n;
    else if (key == "fault") f.fault = n;
    else if (key == "no_ack") f.no_ack = n;
    else if (key == "wrong_echo") f.wrong_echo = n;
    else if (key == "short_answer") f.short_answer = n;
    else return "unknown fault '" + key + "'";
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
  FILE *out = fopen(path.c_str(), "w");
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
  try {
    std::unique_ptr<chip> c = make_chip(words[1], params);
    if (!c) return "unknown chip model '" + words[1] + "'";
    chip_state state;
    if (!state_path.empty()) {
      state_file found = read_state(state_path, state);
      if (found == state_file::invalid) return "'" + state_path + "' is not a vorn-sim state file";
      if (found == state_file::read) c->load(state);
    }
    if (power_on) c->power_on();
    chip &attached = owner.attach(std::move(c));
    if (!state_path.empty()) persisted.push_back({&attached, state_path});
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

void save_at_exit() { save_bench_state(); }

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
        error = parse_fault(words, last->faults);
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
    } else {
      error = "unknown line";
    }
    if (!error.empty()) return "line " + std::to_string(number) + ": " + error;
  }
  if ((!persisted.empty() || !recorded.empty() || !time_path.empty()) && !save_registered) {
    save_registered = true;
    atexit(save_at_exit);
  }
  return "";
}

void save_bench_state() {
  for (const persisted_chip &p : persisted) {
    chip_state state;
    p.c->run_ends();
    p.c->save(state);
    write_state(p.path, state);
  }
  for (const recorded_probe &r : recorded) write_transcript(r.path, r.p->transcript);
  if (!time_path.empty()) {
    std::ofstream out(time_path, std::ios::trunc);
    out << now_us() << '\n';
  }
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
    size_t slash = p.rfind('/');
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
