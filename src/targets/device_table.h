// What every driver does with its table of known devices: the lookup of the identification
// value read at selection, and the family names that target_enumerate yields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"

// Takes the first row of devices whose id equals id_value under mask and prints the target line
// with its name; ends the run naming id_register and the whole value when no row matches.
template <typename device_t, size_t N>
const device_t &target_find_device(const device_t (&devices)[N], uint32_t id_value, uint32_t mask,
                                   const char *id_register) {
  for (const device_t &d : devices) {
    if (d.id == (id_value & mask)) {
      verbose("Target: %s\n", d.name);
      return d;
    }
  }
  error_exit("unknown target device (%s = 0x%08x)", id_register, id_value);
}

// The family of row i, or nullptr past the end of the table.
template <typename device_t, size_t N>
const char *target_device_family(const device_t (&devices)[N], int i) {
  if (i >= 0 && static_cast<size_t>(i) < N) return devices[i].family;
  return nullptr;
}
