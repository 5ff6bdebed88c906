#include "bench.h"

#include "bench_file.h"
#include "sim_time.h"

namespace sim {

bench &bench::get() {
  static bench instance;
  return instance;
}

void bench::clear() {
  described = true;
  opened = nullptr;
  opened_bulk = false;
  probes.clear();
  usb_listable = true;
  hid_listable = true;
  reset_time();
}

probe &bench::add_probe(probe_config config) {
  described = true;
  probes.push_back(std::make_unique<probe>(std::move(config)));
  return *probes.back();
}

void bench::describe_once() {
  if (described) return;
  described = true;
  load_bench_description(*this);
}

}  // namespace sim
