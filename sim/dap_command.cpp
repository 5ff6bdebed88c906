/*
 * Works out how many bytes a CMSIS-DAP command occupies without executing it. The ID selects a
 * fixed length, a length computed from a count, or a walk over variable-sized items. Each path
 * checks the available bytes before it reads a parameter and again before it returns the total.
 */
#include "dap_command.h"

namespace sim {

namespace {

// Rounds up to whole bytes: 8 bits take 1, 9 bits take 2.
size_t bytes_for_bits(size_t bits) { return (bits + 7) / 8; }

// Sequences of DAP_SWD_Sequence and DAP_JTAG_Sequence: an info byte with the cycle count in
// bits 0-5 (0 = 64), followed by data bytes when with_data says so.
template <typename HasData>
std::optional<size_t> sequences_length(const uint8_t *data, size_t size, HasData has_data) {
  if (size < 2) return std::nullopt;
  size_t pos = 2;
  for (unsigned n = 0; n < data[1]; n++) {
    if (pos >= size) return std::nullopt;
    uint8_t info = data[pos++];
    size_t cycles = (info & 0x3F) ? (info & 0x3F) : 64;
    // This may move pos past the end; the check at the top of the loop, or the one after it,
    // catches that before another byte is read. An info byte of 0 adds 8 data bytes.
    if (has_data(info)) pos += bytes_for_bits(cycles);
  }
  if (pos > size) return std::nullopt;
  return pos;
}

}  // namespace

std::optional<size_t> dap_command_length(const uint8_t *data, size_t size) {
  if (size < 1) return std::nullopt;
  auto fixed = [size](size_t length) -> std::optional<size_t> {
    if (length > size) return std::nullopt;
    return length;
  };
  switch (data[0]) {
    case ID_DAP_INFO: return fixed(2);
    case ID_DAP_HOST_STATUS: return fixed(3);
    case ID_DAP_CONNECT: return fixed(2);
    case ID_DAP_DISCONNECT: return fixed(1);
    case ID_DAP_TRANSFER_CONFIGURE: return fixed(6);
    case ID_DAP_RESET_TARGET: return fixed(1);
    case ID_DAP_SWJ_PINS: return fixed(7);
    case ID_DAP_SWJ_CLOCK: return fixed(5);
    case ID_DAP_SWD_CONFIGURE: return fixed(2);
    case ID_DAP_JTAG_IDCODE: return fixed(2);
    case ID_DAP_TRANSFER_ABORT: return fixed(1);
    case ID_DAP_WRITE_ABORT: return fixed(6);
    case ID_DAP_DELAY: return fixed(3);
    case ID_DAP_TRANSFER_BLOCK: {
      // DAP index, a 16-bit count and one request byte, then the words of a write.
      if (size < 5) return std::nullopt;
      // The count is little-endian and in words: a write of 3 words takes 5 + 12 = 17 bytes, a
      // read of any count 5.
      size_t count = static_cast<size_t>(data[2] | data[3] << 8);
      return fixed(5 + ((data[4] & TRANSFER_RNW) ? 0 : 4 * count));
    }
    case ID_DAP_SWJ_SEQUENCE: {
      if (size < 2) return std::nullopt;
      // A count of 0 stands for 256 bits, giving 34 bytes in all.
      size_t bits = data[1] ? data[1] : 256;
      return fixed(2 + bytes_for_bits(bits));
    }
    case ID_DAP_JTAG_CONFIGURE:
      if (size < 2) return std::nullopt;
      return fixed(2 + static_cast<size_t>(data[1]));
    case ID_DAP_SWD_SEQUENCE:
      // Bit 7 marks an input sequence, whose data comes back in the response and so takes no room
      // here.
      return sequences_length(data, size, [](uint8_t info) { return (info & 0x80) == 0; });
    case ID_DAP_JTAG_SEQUENCE:
      return sequences_length(data, size, [](uint8_t) { return true; });
    case ID_DAP_TRANSFER: {
      if (size < 3) return std::nullopt;
      size_t pos = 3;
      for (unsigned n = 0; n < data[2]; n++) {
        if (pos >= size) return std::nullopt;
        uint8_t request = data[pos++];
        // A value-match read carries the word to compare with; a match-mask write is already
        // covered as a write. Requests 0x02 and 0x00 give 3 + 1 + 1 + 4 = 9 bytes.
        bool carries_word = !(request & TRANSFER_RNW) || (request & TRANSFER_MATCH_VALUE);
        if (carries_word) pos += 4;
      }
      return fixed(pos);
    }
    default: return fixed(1);
  }
}

}  // namespace sim
