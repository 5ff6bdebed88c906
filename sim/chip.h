// A chip on the bench: its SW-DP identity, its memory bus and core, its reactions to the pins,
// and the state it keeps between runs of vorn-sim.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "cortex_m.h"
#include "debug_port.h"

namespace sim {

// Non-volatile state of a chip, as named byte blobs (flash contents, fuse rows, security state),
// read before a run of vorn-sim and written back after it.
using chip_state = std::map<std::string, std::vector<uint8_t>>;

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
  virtual void load(const chip_state &) {}
};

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
