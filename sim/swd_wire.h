// The SWD wire between the probe and the chips on it (one chip, or several on a multi-drop
// bus). The probe drives it cycle by cycle for line sequences (DAP_SWJ_Sequence,
// DAP_SWD_Sequence) and transfer by transfer for DAP_Transfer. The wire decodes the sequences
// bit by bit: line reset (50 or more cycles high), the JTAG-to-SWD and SWD-to-JTAG switches, the
// selection alert with the activation code, and the TARGETSEL write. A chip answers a transfer
// only when its link is up and it is the selected one; otherwise nothing drives the ACK.
#pragma once

#include <cstdint>
#include <vector>

#include "chip.h"

namespace sim {

class swd_wire_impl;

class swd_wire {
 public:
  swd_wire();
  ~swd_wire();
  swd_wire(const swd_wire &) = delete;
  swd_wire &operator=(const swd_wire &) = delete;

  void add(chip *c);
  const std::vector<chip *> &chips() const;

  // One SWCLK cycle with the host driving SWDIO (output) to the given level.
  void clock_out(bool swdio);
  // One SWCLK cycle with the host not driving SWDIO (input): returns the level seen.
  bool clock_in();

  // One SWD transfer. request carries APnDP (bit 0), RnW (bit 1) and A[3:2] (bits 2-3), as in
  // the DAP_Transfer request byte. data is written for writes and filled for reads. The answer
  // (swd_ack, declared with the debug port) is what the wire shows: none when no chip drives it.
  // A TARGETSEL write is never acknowledged, so it cannot be made this way; the probe clocks it
  // out as a line sequence.
  swd_ack transfer(uint8_t request, uint32_t &data);

  // The chip whose link is up and selected, or null.
  chip *selected() const;

 private:
  swd_wire_impl *impl_;
};

}  // namespace sim
