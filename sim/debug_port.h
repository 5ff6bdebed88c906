// A chip's SW-DP and its MEM-AP (AP 0) as the wire reaches them: one SWD packet at a time,
// answered exactly as a real debug port answers it (OK, WAIT, FAULT or no acknowledge).
#pragma once

#include <cstdint>

namespace sim {

struct core_components;

// SWD acknowledge as the probe reports it in DAP_Transfer answers.
enum class swd_ack : uint8_t { ok = 1, wait = 2, fault = 4, none = 7 };

class chip;

// DP CTRL/STAT bits.
constexpr uint32_t CTRL_ORUNDETECT = 1u << 0;
constexpr uint32_t CTRL_STICKYORUN = 1u << 1;
constexpr uint32_t CTRL_STICKYCMP = 1u << 4;
constexpr uint32_t CTRL_STICKYERR = 1u << 5;
constexpr uint32_t CTRL_WDATAERR = 1u << 7;
constexpr uint32_t CTRL_CDBGRSTREQ = 1u << 26;
constexpr uint32_t CTRL_CDBGRSTACK = 1u << 27;
constexpr uint32_t CTRL_CDBGPWRUPREQ = 1u << 28;
constexpr uint32_t CTRL_CDBGPWRUPACK = 1u << 29;
constexpr uint32_t CTRL_CSYSPWRUPREQ = 1u << 30;
constexpr uint32_t CTRL_CSYSPWRUPACK = 1u << 31;

// What a narrow MEM-AP read leaves on the byte lanes it does not drive.
constexpr uint32_t AP_JUNK_LANES = 0xD5A5C3E1u;

class debug_port {
 public:
  explicit debug_port(chip &owner) : chip_(owner) {}
  debug_port(const debug_port &) = delete;
  debug_port &operator=(const debug_port &) = delete;

  // One packet. request is the DAP_Transfer request byte: APnDP (bit 0), RnW (bit 1),
  // A[3:2] (bits 2-3). data is taken for writes and filled for reads. AP reads are posted:
  // an AP read answers the result of the previous AP read; RDBUFF holds the latest one.
  swd_ack transfer(uint8_t request, uint32_t &data);

  // A line reset puts the DP in its reset state: only a DPIDR read is answered until one is made.
  void line_reset() { reset_state_ = true; }
  bool in_reset_state() const { return reset_state_; }
  void power_on_reset();
  // An access that faulted on the bus behind the port: STICKYERR is set and FAULT answered, so
  // every later AP access faults too until ABORT clears it (the bench's injected FAULT).
  swd_ack fault();

  // State for inspection by tests and chip models.
  uint32_t ctrl_stat() const;
  uint32_t select() const { return select_; }
  uint32_t csw() const { return csw_ | CSW_DEVICEEN; }
  uint32_t tar() const { return tar_; }
  bool sticky() const { return (ctrl_ & (CTRL_STICKYERR | CTRL_STICKYCMP | CTRL_STICKYORUN | CTRL_WDATAERR)) != 0; }

  // The MEM-AP's IDR (an AHB-AP of a Cortex-M0+ by default) and BASE (ROM table pointer).
  uint32_t ap_idr = 0x04770031;
  uint32_t ap_base = 0xE00FF003;

 private:
  static constexpr uint32_t CSW_DEVICEEN = 1u << 6;

  swd_ack dp_access(uint8_t addr, bool read, uint32_t &data);
  swd_ack ap_access(uint8_t addr, bool read, uint32_t &data);
  swd_ack ap_register(uint8_t reg, bool read, uint32_t &value);
  swd_ack drw_access(uint32_t addr, bool read, uint32_t &value, bool increment);
  // The MEM-AP's shape (TAR wrap, packed transfers) follows the chip's core.
  const core_components &mem_ap() const;

  chip &chip_;
  bool reset_state_ = true;
  uint32_t ctrl_ = 0;     // the writable CTRL/STAT fields and the sticky flags
  uint32_t select_ = 0;
  uint32_t dlcr_ = 0x40;  // DPv2 bank 1
  uint32_t rdbuff_ = 0;   // result of the last AP read
  uint32_t last_read_ = 0;  // for RESEND
  uint32_t csw_ = 0;
  uint32_t tar_ = 0;
};

}  // namespace sim
