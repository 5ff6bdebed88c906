// A chip on the bench: its SW-DP identity, its memory bus and core, its reactions to the pins,
// and the state it keeps between runs of vorn-sim.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bus.h"
#include "cortex_m.h"
#include "debug_port.h"
#include "jtag_chain.h"

namespace sim {

// Non-volatile state of a chip, as named byte blobs (flash contents, fuse rows, security state),
// read before a run of vorn-sim and written back after it.
using chip_state = std::map<std::string, std::vector<uint8_t>>;

// When a chip's state takes effect. A vorn-sim run connects to a chip that kept its state from
// the last run, as a board left powered does: a run is not a power-on. A reset happens when the
// run makes one (the reset line, a system reset request, a debug-port reset request), and a power
// cycle only when the bench description says so (the chip line's power_on parameter). A setting
// that the chip stores at once but applies only at a later event (a security bit at the next
// reset, option bytes at an option reload or power-on) is kept twice: the value stored and the
// value in force. The chip model decides at which events it copies one to the other.
template <typename T>
struct deferred_setting {
  T stored{};
  T in_force{};
  // The event that puts the stored value in force has come.
  void apply() { in_force = stored; }
  // Both values into the state file: name (stored) and name.in_force.
  void save(chip_state &state, const std::string &name) const;
  // Both values from the state file; a file without name.in_force takes the stored value as in
  // force, as a power-on would. A blob of the wrong size is refused (std::invalid_argument).
  void load(const chip_state &state, const std::string &name);
};

class chip {
 public:
  virtual ~chip() = default;

  // The SW-DP's DPIDR: version in bits 15:12 (1 or 2). 0x0BC11477 is a DPv1 of a Cortex-M0+;
  // 0x0BC12477 a DPv2.
  uint32_t dpidr = 0x0BC11477;
  // DPv2 only: TARGETID, and the instance number (TARGETSEL bits 31:28) on a multi-drop bus.
  uint32_t targetid = 0;
  uint32_t instance = 0;
  // A multi-drop SW-DP (DPv2): dormant after power-on, and after every line reset deselected
  // until a TARGETSEL write names it. Other chips start with their SWJ-DP in JTAG mode.
  bool multidrop = false;

  memory_bus bus;
  cortex_m core{bus};
  debug_port dp{*this};

  // Pin levels driven by the probe (DAP_SWJ_Pins, DAP_ResetTarget); called on every change of
  // any of them. The default drives the core's reset line from nRESET.
  virtual void on_pins(bool nreset_high, bool swclk_high, bool swdio_high);

  virtual void save(chip_state &) const {}
  // Restores what save() wrote; a state that does not fit this chip (another flash size, a
  // missing or odd-sized blob) is refused with std::invalid_argument.
  virtual void load(const chip_state &) {}

  // A power cycle (the bench description's power_on): the chip loads what it loads at power-on
  // and its core starts as after a power-on reset. Models with settings loaded at power-on
  // extend it and call the base.
  virtual void power_on() { core.power_on_reset(); }

  // The run ends and the board stays powered: called before save(), so that a model can let an
  // operation still in progress take its effect as the chip finishes it unobserved.
  virtual void run_ends() {}

  // A chip with a JTAG TAP of its own (an FPGA) gives it here; attaching the chip to a probe
  // puts the TAP on that probe's JTAG chain, after the TAPs attached before it.
  virtual jtag_device *jtag_tap() { return nullptr; }
  // False for a chip without an SW-DP: it stays off the SWD wire.
  virtual bool has_swd() const { return true; }
  // Further debug ports of the same chip on a multi-drop bus (its other cores, a rescue port),
  // each a chip of its own with its DPv2 identity; they join the wire with this one.
  virtual std::vector<chip *> more_debug_ports() { return {}; }
  // Called after every SWD packet this chip's debug port answered (a model that reacts to the
  // power-up requests in CTRL/STAT looks at them here).
  virtual void dp_accessed() {}
};

template <typename T>
void deferred_setting<T>::save(chip_state &state, const std::string &name) const {
  static_assert(std::is_trivially_copyable_v<T>);
  auto bytes = [](const T &v) {
    std::vector<uint8_t> blob(sizeof(T));
    std::memcpy(blob.data(), &v, sizeof(T));
    return blob;
  };
  state[name] = bytes(stored);
  state[name + ".in_force"] = bytes(in_force);
}

template <typename T>
void deferred_setting<T>::load(const chip_state &state, const std::string &name) {
  auto take = [&state](const std::string &key, T &into) {
    auto it = state.find(key);
    if (it == state.end()) return false;
    if (it->second.size() != sizeof(T))
      throw std::invalid_argument("saved " + key + " has " + std::to_string(it->second.size()) + " bytes, not " +
                                  std::to_string(sizeof(T)));
    if constexpr (std::is_same_v<T, bool>) {
      if (it->second[0] > 1) throw std::invalid_argument("saved " + key + " is not 0 or 1");
    }
    std::memcpy(&into, it->second.data(), sizeof(T));
    return true;
  };
  if (!take(name, stored)) throw std::invalid_argument("saved state has no " + name);
  if (!take(name + ".in_force", in_force)) in_force = stored;
}

// Chip models register a factory under a name ("samd", "stm32g0", …) so that a bench file can
// instantiate them. Parameters come from the bench file as text (id=0x10010300, flash_kb=256).
using chip_params = std::map<std::string, std::string>;
using chip_factory = std::unique_ptr<chip> (*)(const chip_params &);
void register_chip(const char *name, chip_factory factory);
std::unique_ptr<chip> make_chip(const std::string &name, const chip_params &params);
std::vector<std::string> chip_names();

// Reads a number parameter (base 0), or the default when absent.
uint32_t param_u32(const chip_params &params, const char *key, uint32_t def);

}  // namespace sim

// Registers a chip factory at start-up: SIM_REGISTER_CHIP(samd, make_samd).
#define SIM_REGISTER_CHIP(name, factory) \
  static const bool sim_chip_registered_##name = (::sim::register_chip(#name, factory), true)
