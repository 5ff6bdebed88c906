// CMSIS-DAP command IDs the virtual probe knows, and the length of a command as its
// parameters give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim {

enum : uint8_t {
  ID_DAP_INFO = 0x00,
  ID_DAP_HOST_STATUS = 0x01,
  ID_DAP_CONNECT = 0x02,
  ID_DAP_DISCONNECT = 0x03,
  ID_DAP_TRANSFER_CONFIGURE = 0x04,
  ID_DAP_TRANSFER = 0x05,
  ID_DAP_TRANSFER_BLOCK = 0x06,
  ID_DAP_TRANSFER_ABORT = 0x07,
  ID_DAP_WRITE_ABORT = 0x08,
  ID_DAP_DELAY = 0x09,
  ID_DAP_RESET_TARGET = 0x0A,
  ID_DAP_SWJ_PINS = 0x10,
  ID_DAP_SWJ_CLOCK = 0x11,
  ID_DAP_SWJ_SEQUENCE = 0x12,
  ID_DAP_SWD_CONFIGURE = 0x13,
  ID_DAP_JTAG_SEQUENCE = 0x14,
  ID_DAP_JTAG_CONFIGURE = 0x15,
  ID_DAP_JTAG_IDCODE = 0x16,
  ID_DAP_SWD_SEQUENCE = 0x1D,
  ID_DAP_INVALID = 0xFF,
};

// DAP_Transfer request bits.
enum : uint8_t {
  TRANSFER_APNDP = 0x01,
  TRANSFER_RNW = 0x02,
  TRANSFER_MATCH_VALUE = 0x10,
  TRANSFER_MATCH_MASK = 0x20,
  TRANSFER_TIMESTAMP = 0x80,
};

// The number of bytes the command at data occupies, ID included, as its own parameters give
// it; nothing when the size bytes available end before its parameters do. Commands the probe
// does not know are one byte long.
std::optional<size_t> dap_command_length(const uint8_t *data, size_t size);

}  // namespace sim
