// The bench: the virtual probes attached to the virtual USB of this process. The bench's
// platform layer (sim/sim_platform.cpp) serves the transport from it.
#pragma once

#include <memory>
#include <vector>

#include "probe.h"

namespace sim {

class bench {
 public:
  static bench &get();
  // Removes every probe and resets virtual time.
  void clear();
  probe &add_probe(probe_config config);
  // A bench that nothing has set up yet (vorn-sim at its first USB listing) is filled from its
  // description file (sim/bench_file.h); a bench a test has set up stays as it is.
  void describe_once();
  bool described = false;
  std::vector<std::unique_ptr<probe>> probes;
  // The probe opened by the transport, or null.
  probe *opened = nullptr;
  bool opened_bulk = false;
  // False to model a machine where USB cannot be listed.
  bool usb_listable = true;
  bool hid_listable = true;
};

}  // namespace sim
