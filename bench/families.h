// The families the benchmark runs: one row each, naming the driver (by a family name -t takes)
// and the bench's chip model with its parameters. Adding a family is adding a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip.h"

namespace bench {

struct family_t {
  const char *label;       // as the table shows it
  const char *target;      // the family name the driver answers to (-t)
  const char *model;       // the bench's chip model
  sim::chip_params params; // its parameters; they must give a chip of flash_size
  uint32_t flash_size;     // bytes of flash the driver's erase clears, and that its jobs may cover
  uint32_t granule;        // the unit of offset and size the driver takes, in bytes: jobs round up to it
  // The image file that programs the given number of bytes; null: the bytes themselves.
  std::string (*image_file)(const std::string &bytes) = nullptr;
  bool readable = true;    // false: the driver cannot read the flash back (no read job)
};

const std::vector<family_t> &families();

}  // namespace bench
