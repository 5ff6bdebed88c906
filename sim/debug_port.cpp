#include "debug_port.h"

#include "chip.h"
#include "debug_components.h"

namespace sim {

namespace {

// DP register addresses (A[3:2] as the request byte carries them).
constexpr uint8_t DP_DPIDR_ABORT = 0x0;
constexpr uint8_t DP_CTRL_STAT = 0x4;
constexpr uint8_t DP_SELECT_RESEND = 0x8;
constexpr uint8_t DP_RDBUFF_TARGETSEL = 0xC;

// ABORT bits.
constexpr uint32_t ABORT_STKCMPCLR = 1u << 1;
constexpr uint32_t ABORT_STKERRCLR = 1u << 2;
constexpr uint32_t ABORT_WDERRCLR = 1u << 3;
constexpr uint32_t ABORT_ORUNERRCLR = 1u << 4;

// CTRL/STAT fields the debugger writes: ORUNDETECT, TRNMODE, MASKLANE, TRNCNT and the requests.
constexpr uint32_t CTRL_WRITABLE = CTRL_ORUNDETECT | (3u << 2) | (0xFu << 8) | (0xFFFu << 12) | CTRL_CDBGRSTREQ |
                                   CTRL_CDBGPWRUPREQ | CTRL_CSYSPWRUPREQ;

// MEM-AP registers by APBANKSEL:A.
constexpr uint8_t AP_CSW = 0x00;
constexpr uint8_t AP_TAR = 0x04;
constexpr uint8_t AP_DRW = 0x0C;
constexpr uint8_t AP_BD0 = 0x10;
constexpr uint8_t AP_BD3 = 0x1C;
constexpr uint8_t AP_CFG = 0xF4;
constexpr uint8_t AP_BASE = 0xF8;
constexpr uint8_t AP_IDR = 0xFC;

constexpr uint32_t CSW_SIZE_MASK = 0x7;
constexpr uint32_t CSW_ADDRINC_MASK = 0x30;
constexpr uint32_t CSW_ADDRINC_SINGLE = 0x10;
constexpr uint32_t CSW_ADDRINC_PACKED = 0x20;
constexpr uint32_t CSW_READ_ONLY = (1u << 6) | (1u << 7);  // DeviceEn, TrInProg


uint32_t lane_shift(uint32_t addr, int size) {
  if (size == 1) return 8 * (addr & 3);
  if (size == 2) return 8 * (addr & 2);
  return 0;
}

uint32_t size_mask(int size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

}  // namespace

void debug_port::power_on_reset() {
  reset_state_ = true;
  ctrl_ = 0;
  select_ = 0;
  dlcr_ = 0x40;
  rdbuff_ = 0;
  last_read_ = 0;
  csw_ = 0;
  tar_ = 0;
}

uint32_t debug_port::ctrl_stat() const {
  uint32_t v = ctrl_;
  // The power and reset acknowledges follow their requests at once.
  if (v & CTRL_CDBGPWRUPREQ) v |= CTRL_CDBGPWRUPACK;
  if (v & CTRL_CSYSPWRUPREQ) v |= CTRL_CSYSPWRUPACK;
  if (v & CTRL_CDBGRSTREQ) v |= CTRL_CDBGRSTACK;
  return v;
}

swd_ack debug_port::transfer(uint8_t request, uint32_t &data) {
  const bool ap = (request & 1) != 0;
  const bool read = (request & 2) != 0;
  const uint8_t addr = request & 0xC;
  // In the reset state after a line reset only a DPIDR read gets an answer.
  if (reset_state_ && (ap || !read || addr != DP_DPIDR_ABORT)) return swd_ack::none;
  return ap ? ap_access(addr, read, data) : dp_access(addr, read, data);
}

swd_ack debug_port::dp_access(uint8_t addr, bool read, uint32_t &data) {
  const uint32_t dpbanksel = select_ & 0xF;
  const bool v2 = ((chip_.dpidr >> 12) & 0xF) >= 2;
  uint32_t value = 0;
  switch (addr) {
    case DP_DPIDR_ABORT:
      if (read) {
        value = chip_.dpidr;
        reset_state_ = false;
      } else {
        if (data & ABORT_STKCMPCLR) ctrl_ &= ~CTRL_STICKYCMP;
        if (data & ABORT_STKERRCLR) ctrl_ &= ~CTRL_STICKYERR;
        if (data & ABORT_WDERRCLR) ctrl_ &= ~CTRL_WDATAERR;
        if (data & ABORT_ORUNERRCLR) ctrl_ &= ~CTRL_STICKYORUN;
      }
      break;
    case DP_CTRL_STAT:
      if (dpbanksel == 0) {
        if (read) value = ctrl_stat();
        else ctrl_ = (ctrl_ & ~CTRL_WRITABLE) | (data & CTRL_WRITABLE);
      } else if (dpbanksel == 1) {
        if (read) value = dlcr_;
        else dlcr_ = data & 0x3C0;
      } else if (read && v2 && dpbanksel == 2) {
        value = chip_.targetid;
      } else if (read && v2 && dpbanksel == 3) {
        value = (chip_.instance << 28) | 1u;  // DLPIDR: TINSTANCE, protocol version 2
      }
      break;
    case DP_SELECT_RESEND:
      if (read) value = last_read_;
      else select_ = data;
      break;
    case DP_RDBUFF_TARGETSEL:
      // A TARGETSEL write is never acknowledged; RDBUFF holds the last AP read's result.
      if (!read) return swd_ack::none;
      value = rdbuff_;
      break;
    default:
      break;
  }
  if (read) data = last_read_ = value;
  return swd_ack::ok;
}

swd_ack debug_port::fault() {
  ctrl_ |= CTRL_STICKYERR;
  return swd_ack::fault;
}

swd_ack debug_port::ap_access(uint8_t addr, bool read, uint32_t &data) {
  // A sticky error blocks every AP access until ABORT clears it.
  if (sticky()) return swd_ack::fault;
  if ((ctrl_stat() & CTRL_CDBGPWRUPACK) == 0) return fault();
  if ((select_ >> 24) != 0) return fault();  // only AP 0 exists
  const uint8_t reg = static_cast<uint8_t>((select_ & 0xF0) | addr);
  uint32_t value = read ? 0 : data;
  swd_ack ack = ap_register(reg, read, value);
  if (ack == swd_ack::ok && read) {
    // Posted: this read answers the previous AP read's result.
    data = last_read_ = rdbuff_;
    rdbuff_ = value;
  }
  return ack;
}

swd_ack debug_port::ap_register(uint8_t reg, bool read, uint32_t &value) {
  switch (reg) {
    case AP_CSW:
      if (read) value = csw();
      else csw_ = value & ~CSW_READ_ONLY & ~(mem_ap().packed_transfers ? 0u : CSW_ADDRINC_PACKED);
      return swd_ack::ok;
    case AP_TAR:
      if (read) value = tar_;
      else tar_ = value;
      return swd_ack::ok;
    case AP_DRW:
      return drw_access(tar_, read, value, true);
    case AP_CFG:
      if (read) value = 0;
      return swd_ack::ok;
    case AP_BASE:
      if (read) value = ap_base;
      return swd_ack::ok;
    case AP_IDR:
      if (read) value = ap_idr;
      return swd_ack::ok;
    default:
      if (reg >= AP_BD0 && reg <= AP_BD3) return drw_access((tar_ & ~0xFu) | (reg & 0xCu), read, value, false);
      if (read) value = 0;
      return swd_ack::ok;
  }
}

const core_components &debug_port::mem_ap() const { return core_components_of(chip_.core.cpuid); }

swd_ack debug_port::drw_access(uint32_t addr, bool read, uint32_t &value, bool increment) {
  const uint32_t size_code = csw_ & CSW_SIZE_MASK;
  if (size_code > 2) return fault();  // no large-data extension
  const int size = 1 << size_code;
  if (addr % static_cast<uint32_t>(size) != 0) return fault();
  const uint32_t addr_inc = csw_ & CSW_ADDRINC_MASK;
  // A packed transfer moves a whole word as 8- or 16-bit accesses from TAR upwards, each on
  // its own byte lanes; the others move one access on the lanes of its address.
  const bool packed = increment && addr_inc == CSW_ADDRINC_PACKED && size < 4;
  const int accesses = packed ? 4 / size : 1;
  const uint32_t mask = size_mask(size);
  uint32_t result = AP_JUNK_LANES;
  for (int i = 0; i < accesses; i++) {
    const uint32_t a = addr + static_cast<uint32_t>(i * size);
    const uint32_t shift = packed ? 8u * static_cast<uint32_t>(i * size) : lane_shift(a, size);
    bus_status status;
    if (read) {
      uint32_t v = 0;
      status = chip_.bus.read(a, size, v);
      if (status == bus_status::ok) result = (result & ~(mask << shift)) | ((v & mask) << shift);
    } else {
      status = chip_.bus.write(a, size, (value >> shift) & mask);
    }
    if (status == bus_status::wait) return swd_ack::wait;  // not performed: the probe retries it
    if (status == bus_status::fault) return fault();
  }
  if (read) value = result;
  // A word-sized transfer with AddrInc packed increments as a single one does.
  const bool packed_word = addr_inc == CSW_ADDRINC_PACKED && size == 4;
  if (increment && (addr_inc == CSW_ADDRINC_SINGLE || packed || packed_word)) {
    // Auto-increment stays inside the core's TAR block: TAR above it never changes.
    const uint32_t wrap = mem_ap().tar_wrap_mask;
    const uint32_t step = packed ? 4u : static_cast<uint32_t>(size);
    tar_ = (tar_ & ~wrap) | ((tar_ + step) & wrap);
  }
  return swd_ack::ok;
}

}  // namespace sim
