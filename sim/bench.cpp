/*
 * Holds the process's single bench and relays bus accesses and flash-operation starts to each
 * probe on it, in the order they were added.
 */
#include "bench.h"

#include "bench_events.h"
#include "bench_file.h"
#include "sim_time.h"

namespace sim {

bench &bench::get() {
  static bench instance;
  return instance;
}

void bench::clear() {
  // Goes before probes.clear(): the pending exit records point at chips and probes that the
  // clearing destroys.
  forget_bench_state();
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

void notify_bus_access(uint32_t addr, int size) {
  for (auto &p : bench::get().probes) p->on_bus_access(addr, size);
}

void notify_operation_start() {
  for (auto &p : bench::get().probes) p->on_operation_start();
}

void bench::describe_once() {
  if (described) return;
  described = true;
  load_bench_description(*this);
}

}  // namespace sim
