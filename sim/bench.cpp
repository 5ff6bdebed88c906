#include "bench.h"

#include "sim_time.h"

namespace sim {

bench &bench::get() {
  static bench instance;
  return instance;
}

void bench::clear() {
  opened = nullptr;
  opened_bulk = false;
  probes.clear();
  usb_listable = true;
  hid_listable = true;
  reset_time();
}

probe &bench::add_probe(probe_config config) {
  probes.push_back(std::make_unique<probe>(std::move(config)));
  return *probes.back();
}

}  // namespace sim
