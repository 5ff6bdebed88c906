/*
 * Takes the debug port's identity and the SRAM size from the parameters, keeping the existing
 * dpidr, targetid and instance values where none is given, then maps the zero-filled SRAM on the
 * bus.
 */
#include "generic.h"

namespace sim {

generic_chip::generic_chip(const chip_params &params) {
  dpidr = param_u32(params, "dpidr", dpidr);
  targetid = param_u32(params, "targetid", targetid);
  instance = param_u32(params, "instance", instance);
  multidrop = param_u32(params, "multidrop", 0) != 0;
  ram.assign(static_cast<size_t>(param_u32(params, "ram_kb", 64)) * 1024, 0);
  bus.map_bytes(RAM_BASE, ram, true, "sram");
}

namespace {

std::unique_ptr<chip> make_generic(const chip_params &params) { return std::make_unique<generic_chip>(params); }

}  // namespace

}  // namespace sim

SIM_REGISTER_CHIP(generic, sim::make_generic);
