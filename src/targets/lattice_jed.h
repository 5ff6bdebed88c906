// The reader of JEDEC fuse-map (JED) files for the MachXO2 FPGAs: the fuse array (the
// configuration rows, then the pages of the user flash that hold the embedded block RAM
// initialisation and the user's data), the Feature Row and the FEABITS, the usercode and the
// security fuses. The file is outside input: every scan is bounded by its length, the buffer
// needs no terminator, and the whole file is checked before anything is taken from it.
#pragma once

#include <cstdint>

// What the reader needs to know of the device the file is for.
struct jed_device_t {
  const char *signature;  // the device name the file must carry in its first 1024 bytes
  int32_t cfg_rows;       // configuration flash rows of 128 bits
  int32_t ufm_pages;      // user flash (UFM) pages of 128 bits, fuse-numbered after the rows
};

// The fuses of the G field, read as a number: bit 0 the security fuse (G0 or G1, as JESD3 has
// it), bits 1 and 2 this family's one-time-programmable settings of the configuration flash
// and of the user flash.
constexpr uint32_t JED_G_SECURITY = 1u << 0;
constexpr uint32_t JED_G_OTP_CFG = 1u << 1;
constexpr uint32_t JED_G_OTP_UFM = 1u << 2;

// The most UFM pages a device of the family has; the size of the page map below.
constexpr int32_t JED_MAX_UFM_PAGES = 2048;

struct jed_data_t {
  // The fuse array, owned by the caller: bit n (fuse n) is bit n % 8 of byte n / 8. Row i of the
  // configuration is bytes 16 * i to 16 * i + 15; UFM page p follows the last row likewise.
  uint8_t *data;
  int32_t len;           // on entry the capacity of data in bytes; on return the number of configuration bits
  uint16_t feabits;      // bit n is bit 64 + n of the Feature Row field
  uint64_t feature_row;  // bit n is bit n of the Feature Row field
  // UFM pages the file holds (an L field lists at least one of their fuses); ufm_data is set
  // when there is any.
  bool ufm_held[JED_MAX_UFM_PAGES];
  bool ufm_data;
  bool has_usercode;  // a U field gave the usercode
  uint32_t usercode;
  uint32_t g_fuses;  // the G field's value: JED_G_* bits, 0 when the file has none
};

// Fills jed from the file contents (size bytes) for the device. A malformed file, one that does
// not fit the device, or one whose fuse checksum (C) or fuse count (QF) does not match its fuse
// list ends the run with its message.
void parse_jed_file(jed_data_t *jed, const uint8_t *file, int32_t size, const jed_device_t &device);
