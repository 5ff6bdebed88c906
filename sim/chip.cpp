/*
 * Creates chip models by name and gives them helpers for reading parameters and restoring saved
 * blobs. Models register a factory during static initialisation; make_chip later looks the name up
 * and passes the parameters on. An unknown chip name gives a null pointer, while bad parameters
 * and misfitting blobs throw std::invalid_argument.
 */
#include "chip.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace sim {

void chip::on_pins(bool nreset_high, bool swclk_high, bool swdio_high) {
  (void)swclk_high;
  (void)swdio_high;
  core.set_reset_line(nreset_high);
}

namespace {

std::map<std::string, chip_factory> &factories() {
  // Built on first use, so that registrations from other files' static initialisers find it ready
  // in whatever order they run.
  static std::map<std::string, chip_factory> table;
  return table;
}

}  // namespace

void register_chip(const char *name, chip_factory factory) { factories()[name] = factory; }

std::unique_ptr<chip> make_chip(const std::string &name, const chip_params &params) {
  auto it = factories().find(name);
  if (it == factories().end()) return nullptr;
  return it->second(params);
}

std::vector<std::string> chip_names() {
  std::vector<std::string> names;
  for (const auto &entry : factories()) names.push_back(entry.first);
  return names;
}

void load_cells(const chip_state &state, const std::string &prefix, const std::string &name,
                std::vector<uint8_t> &cells, bool required) {
  auto it = state.find(name);
  if (it == state.end()) {
    if (required) throw std::invalid_argument(prefix + "saved state has no " + name);
    return;
  }
  // Checked before the copy, so a refused blob leaves cells untouched.
  if (it->second.size() != cells.size())
    throw std::invalid_argument(prefix + "saved " + name + " has " + std::to_string(it->second.size()) +
                                " bytes, the chip " + std::to_string(cells.size()));
  cells = it->second;
}

// The result refers into state and lasts only as long as that entry.
const std::vector<uint8_t> &saved_blob(const chip_state &state, const std::string &name, size_t size) {
  auto it = state.find(name);
  if (it == state.end()) throw std::invalid_argument("saved state has no " + name);
  if (it->second.size() != size)
    throw std::invalid_argument("saved " + name + " has " + std::to_string(it->second.size()) + " bytes, not " +
                                std::to_string(size));
  return it->second;
}

uint32_t param_u32(const chip_params &params, const char *key, uint32_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  const std::string &text = it->second;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Base 0 reads 0x10 as 16 and 010 as 8. strtoull would wrap "-1" to a huge value, hence the test
  // for a minus; *end catches trailing text, as in "12k".
  if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull)
    throw std::invalid_argument("chip parameter " + std::string(key) + "=" + text + " is not a 32-bit number");
  return static_cast<uint32_t>(v);
}

}  // namespace sim
