// A plain chip for engine and probe tests: a Cortex-M core, SRAM and nothing else.
//   ram_kb     SRAM size at 0x20000000 in KB (default 64)
//   dpidr      the SW-DP's DPIDR (default a DPv1 0x0BC11477)
//   targetid   DPv2 TARGETID, instance the multi-drop instance number
//   multidrop  1 for a multi-drop DPv2 that starts dormant
#pragma once

#include <vector>

#include "chip.h"

namespace sim {

class generic_chip : public chip {
 public:
  static constexpr uint32_t RAM_BASE = 0x20000000;
  explicit generic_chip(const chip_params &params);
  std::vector<uint8_t> ram;
};

}  // namespace sim
