// The reader of JEDEC fuse-map (JED) files for the MachXO2 FPGAs: the configuration data, the
// Feature Row and the FEABITS. The file is outside input: every scan is bounded by its length,
// and the buffer needs no terminator.
#pragma once

#include <cstdint>

struct jed_data_t {
  uint8_t *data;         // configuration data, owned by the caller: bit n is bit n % 8 of byte n / 8
  int32_t len;           // on entry the capacity of data in bytes; on return the number of bits
  uint16_t feabits;      // bit n is bit 64 + n of the Feature Row field
  uint64_t feature_row;  // bit n is bit n of the Feature Row field
};

// Fills jed from the file contents (size bytes); signature is the device name the file must
// carry in its first 1024 bytes. A malformed file ends the run with its message.
void parse_jed_file(jed_data_t *jed, const uint8_t *file, int32_t size, const char *signature);
