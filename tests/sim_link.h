// Line sequences for driving a bench wire directly, byte for byte as the engine sends them.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "swd_wire.h"

namespace sim_link {

// DAP_SWJ_Sequence: count bits of data, least significant bit of each byte first.
inline void swj(sim::swd_wire &w, std::initializer_list<uint8_t> bytes, int count) {
  for (uint8_t b : bytes)
    for (int i = 0; i < 8 && count > 0; i++, count--) w.clock_out(((b >> i) & 1) != 0);
}

inline void idle(sim::swd_wire &w, int cycles) {
  for (int i = 0; i < cycles; i++) w.clock_out(false);
}

inline void line_reset(sim::swd_wire &w) { swj(w, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 56); }

// Debug-port version 1: line reset, JTAG-to-SWD, line reset, 8 idle cycles.
inline void dpv1_sequence(sim::swd_wire &w) {
  swj(w, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9E, 0xE7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 136);
}

// SWD-to-JTAG, then Test-Logic-Reset and Run-Test/Idle.
inline void jtag_sequence(sim::swd_wire &w) {
  swj(w, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3C, 0xE7, 0xFF, 0x00}, 88);
}

// Debug-port version 2, first command: selection alert, activation code, line reset, 2 idle.
inline void dpv2_wake(sim::swd_wire &w, uint8_t code_low = 0xA0, uint8_t code_high = 0xF1) {
  swj(w, {0xFF, 0x92, 0xF3, 0x09, 0x62, 0x95, 0x2D, 0x85, 0x86, 0xE9, 0xAF, 0xDD, 0xE3, 0xA2, 0x0E, 0xBC, 0x19,
          code_low, code_high, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F},
      200);
}

inline uint8_t parity(uint32_t v) {
  uint8_t p = 0;
  for (; v; v >>= 1) p ^= static_cast<uint8_t>(v & 1);
  return p;
}

// Debug-port version 2, second command (DAP_SWD_Sequence): line reset, 2 idle, TARGETSEL
// request, 5 undriven cycles, the target id and its parity, 2 idle.
inline void targetsel(sim::swd_wire &w, uint32_t id, uint8_t parity_byte) {
  swj(w, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}, 56);
  swj(w, {0x99}, 8);
  for (int i = 0; i < 5; i++) w.clock_in();
  swj(w, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 24), parity_byte},
      33);
  swj(w, {0x00}, 2);
}

inline void dpv2_sequence(sim::swd_wire &w, uint32_t id) {
  dpv2_wake(w);
  targetsel(w, id, parity(id));
}

// Request bytes (APnDP bit 0, RnW bit 1, A[3:2] bits 2-3).
constexpr uint8_t DP_READ_DPIDR = 0x02;
constexpr uint8_t DP_WRITE_ABORT = 0x00;
constexpr uint8_t DP_READ_CTRL_STAT = 0x06;
constexpr uint8_t DP_WRITE_CTRL_STAT = 0x04;
constexpr uint8_t DP_WRITE_SELECT = 0x08;
constexpr uint8_t DP_READ_RDBUFF = 0x0E;
constexpr uint8_t AP_WRITE_CSW = 0x01;
constexpr uint8_t AP_READ_CSW = 0x03;
constexpr uint8_t AP_WRITE_TAR = 0x05;
constexpr uint8_t AP_READ_TAR = 0x07;
constexpr uint8_t AP_WRITE_DRW = 0x0D;
constexpr uint8_t AP_READ_DRW = 0x0F;

inline sim::swd_ack read(sim::swd_wire &w, uint8_t request, uint32_t &value) {
  value = 0;
  return w.transfer(request, value);
}

inline sim::swd_ack write(sim::swd_wire &w, uint8_t request, uint32_t value) { return w.transfer(request, value); }

// What the engine does after the line sequence: DPIDR read, ABORT, SELECT, CTRL/STAT.
inline bool power_up(sim::swd_wire &w) {
  uint32_t id = 0;
  return read(w, DP_READ_DPIDR, id) == sim::swd_ack::ok && write(w, DP_WRITE_ABORT, 0x1E) == sim::swd_ack::ok &&
         write(w, DP_WRITE_SELECT, 0) == sim::swd_ack::ok &&
         write(w, DP_WRITE_CTRL_STAT, 0x50000F00) == sim::swd_ack::ok;
}

}  // namespace sim_link
