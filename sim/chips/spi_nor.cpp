#include "spi_nor.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Basic flash parameter table word 1 of the parts: 4 KB erase with command 0x20, and
//   0xFFF920E5: 1-1-2, 1-2-2, 1-4-4 and 1-1-4 reads, 3-byte addresses only;
//   0xFF8120E5: 1-1-2 read alone, 3-byte addresses only;
//   0xFFF320E5: the reads of the first, 3- or 4-byte addresses.
constexpr uint32_t WORD1_QUAD = 0xFFF920E5;
constexpr uint32_t WORD1_NO_QUAD = 0xFF8120E5;
constexpr uint32_t WORD1_QUAD_4BYTE = 0xFFF320E5;
// Word 3: 1-1-4 read 0x6B with 8 wait states, 1-4-4 read 0xEB with 2 mode clocks and 4 waits.
constexpr uint32_t WORD3_READS = 0x6B08EB44;

// Word 15 of the W25Q..JV parts: Quad Enable Requirements 101b (QE is bit 1 of status register
// 2, read with 35h, written with 01h and two bytes); word 16: status register 1 non-volatile,
// with a volatile copy that 50h opens for writing.
constexpr uint32_t WORD15_QER_SR2_BIT1 = 0x00500000;
constexpr uint32_t WORD16_VOLATILE_50H = 0x00000008;
constexpr int QER_SHIFT = 20;

// The words after the first three, as a part of JESD216B lists them (erase types, timings, the
// quad-enable and status-register words).
std::vector<uint32_t> bfpt16(uint32_t word1, uint32_t word2) {
  return {word1,      word2,      WORD3_READS, 0xBB423B08, 0xFFFFFFFE, 0xFF00FFFF, 0xEB40FFFF, 0x52200C20,
          0x0000D810, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, WORD15_QER_SR2_BIT1,
          WORD16_VOLATILE_50H};
}

// Status register 2 as a boot stage leaves it (QE set), and as such a part ships (QE clear, as
// on the W25Q..JV-IQ); status register 1 with BP2-BP0 all set: every cell protected.
constexpr uint8_t SR2_BOOTED = spi_nor::SR2_QE;
constexpr uint8_t SR1_ALL_PROTECTED = 0x1C;

const std::vector<spi_nor_type> &types() {
  static const std::vector<spi_nor_type> table = {
      {"sfdp_2m", {0xEF, 0x40, 0x15}, 2u << 20, bfpt16(WORD1_QUAD, 0x00FFFFFF), 0x20, 0, SR2_BOOTED, true},
      {"sfdp_2m_qe_clear", {0xEF, 0x40, 0x15}, 2u << 20, bfpt16(WORD1_QUAD, 0x00FFFFFF), 0x20, 0, 0, true},
      {"sfdp_2m_protected", {0xEF, 0x40, 0x15}, 2u << 20, bfpt16(WORD1_QUAD, 0x00FFFFFF), 0x20, SR1_ALL_PROTECTED,
       SR2_BOOTED, true},
      {"sfdp_16m", {0xEF, 0x40, 0x18}, 16u << 20, bfpt16(WORD1_QUAD, 0x07FFFFFF), 0x20, 0, SR2_BOOTED, true},
      // The original 9-word table; its 1-1-4 fields are zero, as the part has no such read. Its
      // block protection (four BP bits, no CMP) is not modelled.
      {"sfdp9_1m", {0xC2, 0x20, 0x14}, 1u << 20,
       {WORD1_NO_QUAD, 0x007FFFFF, 0x00000000, 0x00000000, 0xFFFFFFEE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF00FF00},
       0x20, 0, SR2_BOOTED, false},
      {"jedec_2m", {0xEF, 0x30, 0x15}, 2u << 20, {}, 0x20, 0, SR2_BOOTED, true},
      {"sfdp_32m_4byte", {0xC2, 0x20, 0x19}, 32u << 20, bfpt16(WORD1_QUAD_4BYTE, 0x0FFFFFFF), 0x20, 0, SR2_BOOTED,
       false},
      // Density as a power of two: 2^28 bits.
      {"sfdp_32m_3byte", {0x20, 0xBA, 0x19}, 32u << 20, bfpt16(WORD1_QUAD, 0x8000001C), 0x20, 0, SR2_BOOTED, false},
  };
  return table;
}

const spi_nor_type &find_type(const chip_params &params) {
  auto it = params.find("flash");
  std::string name = it == params.end() ? "sfdp_2m" : it->second;
  for (const spi_nor_type &t : types())
    if (name == t.name) return t;
  throw std::invalid_argument("unknown flash type '" + name + "'");
}

// Where the basic flash parameter table sits in the SFDP space.
constexpr uint32_t BFPT_POINTER = 0x30;

uint32_t address_of(const std::vector<uint8_t> &in) {
  return static_cast<uint32_t>(in[1]) << 16 | static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// Continuous read mode is kept for the next transaction when the mode bits read 0bxx10xxxx.
bool keeps_continuous(uint8_t mode) { return (mode & 0x30) == 0x20; }

}  // namespace

const std::vector<std::string> &spi_nor::type_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const spi_nor_type &t : types()) n.push_back(t.name);
    return n;
  }();
  return names;
}

spi_nor::spi_nor(const chip_params &params)
    : cells(find_type(params).size),
      type_(find_type(params)),
      boot_continuous_(param_u32(params, "continuous", 1) != 0),
      op_(params) {
  if (params.count("jedec_capacity")) type_.jedec[2] = static_cast<uint8_t>(param_u32(params, "jedec_capacity", 0));
  if (params.count("density") && type_.bfpt.size() >= 2) type_.bfpt[1] = param_u32(params, "density", 0);
  if (params.count("addressing") && !type_.bfpt.empty())
    type_.bfpt[0] = (type_.bfpt[0] & ~(3u << 17)) | (param_u32(params, "addressing", 0) & 3) << 17;
  if (params.count("qer") && type_.bfpt.size() >= 15)
    type_.bfpt[14] = (type_.bfpt[14] & ~(7u << QER_SHIFT)) | (param_u32(params, "qer", 0) & 7) << QER_SHIFT;
  if (params.count("bfpt_words"))
    type_.bfpt.resize(std::min<size_t>(type_.bfpt.size(), param_u32(params, "bfpt_words", 0)));
  nv_sr1 = static_cast<uint8_t>(param_u32(params, "sr1", type_.sr1_shipped) & 0xFC);
  nv_sr2 = type_.sr2_shipped;
  if (params.count("qe")) nv_sr2 = static_cast<uint8_t>(param_u32(params, "qe", 0) != 0 ? nv_sr2 | SR2_QE : nv_sr2 & ~SR2_QE);
  nv_sr2 = static_cast<uint8_t>(param_u32(params, "sr2", nv_sr2) & ~SR2_SUS);
  nv_sr3 = static_cast<uint8_t>(param_u32(params, "sr3", 0) & 0x64);
  power_up();
  wp_low = param_u32(params, "wp_low", 0) != 0;
  continuous = boot_continuous_;
}

// The status registers load their non-volatile values. SRL holds only where SRP makes it
// one-time programmed; with SRP clear it is the power-supply lock-down, which a power cycle ends.
void spi_nor::power_up() {
  locks_.assign(cells.size() / 4096, true);
  sr1 = nv_sr1;
  sr2 = nv_sr2;
  sr3 = nv_sr3;
  if ((nv_sr1 & SR1_SRP) == 0) sr2 &= static_cast<uint8_t>(~SR2_SRL);
}

uint8_t spi_nor::status1() {
  uint8_t s = sr1 & static_cast<uint8_t>(~SR1_WIP);
  if (busy()) s |= SR1_WIP;
  return s;
}

uint8_t spi_nor::sfdp_byte(uint32_t addr) const {
  if (type_.bfpt.empty()) return 0xFF;
  const bool original = type_.bfpt.size() < 16;
  const uint8_t header[16] = {'S', 'F', 'D', 'P', static_cast<uint8_t>(original ? 0x00 : 0x06), 0x01, 0x00, 0xFF,
                              0x00, static_cast<uint8_t>(original ? 0x00 : 0x06), 0x01,
                              static_cast<uint8_t>(type_.bfpt.size()), BFPT_POINTER, 0x00, 0x00, 0xFF};
  if (addr < sizeof(header)) return header[addr];
  if (addr >= BFPT_POINTER && addr < BFPT_POINTER + 4 * type_.bfpt.size()) {
    uint32_t word = type_.bfpt[(addr - BFPT_POINTER) / 4];
    return static_cast<uint8_t>(word >> (8 * ((addr - BFPT_POINTER) % 4)));
  }
  return 0xFF;
}

void spi_nor::select() {
  if (selected_) return;
  selected_ = true;
  in_.clear();
  clocks_ = 0;
  continuous_transaction_ = continuous;
  spoilt_ = false;
  mode_bits_ = 0;
}

void spi_nor::cut_byte() {
  if (selected_) spoilt_ = true;
}

void spi_nor::deselect() {
  if (!selected_) return;
  selected_ = false;
  if (spoilt_) {
    // Chip select rose (or fell) inside a byte: the datasheets require it high only after
    // the eighth clock of the last byte, else the command is not executed.
    volatile_enabled_ = false;
    return;
  }
  if (continuous_transaction_) {
    // The mode bits clocked in decide whether the next transaction is a read again.
    if (clocks_ >= 8 && !keeps_continuous(mode_bits_)) continuous = false;
    return;
  }
  command_end();
}

uint8_t spi_nor::exchange(uint8_t mosi, uint8_t io_levels) {
  if (!selected_ || spoilt_) return 0xFF;
  last_levels_ = io_levels;
  // Without the quad-enable bit IO3 is HOLD#: held low, the flash ignores the clock.
  if ((sr2 & SR2_QE) == 0 && (io_levels & 0x08) == 0) return 0xFF;

  if (continuous_transaction_) {
    // Six clocks of address nibbles, two of mode bits, four dummy clocks, then read data.
    for (int i = 0; i < 8; i++, clocks_++) {
      uint8_t nibble = static_cast<uint8_t>((io_levels & 0x0E) | ((mosi >> (7 - i)) & 1));
      if (clocks_ == 6) mode_bits_ = static_cast<uint8_t>(nibble << 4);
      if (clocks_ == 7) mode_bits_ = static_cast<uint8_t>(mode_bits_ | nibble);
    }
    return 0xFF;
  }

  const size_t i = in_.size();
  in_.push_back(mosi);
  clocks_ += 8;
  if (i == 0) return 0xFF;
  const uint8_t cmd = in_[0];
  if (busy() && cmd != CMD_READ_STATUS && cmd != CMD_READ_STATUS2 && cmd != CMD_READ_STATUS3) return 0xFF;
  switch (cmd) {
    case CMD_READ_JEDEC_ID: return i <= 3 ? type_.jedec[i - 1] : 0xFF;
    case CMD_READ_STATUS: return status1();
    case CMD_READ_STATUS2: return sr2;
    case CMD_READ_STATUS3: return sr3;
    case CMD_READ_BLOCK_LOCK:
      return i == 4 && type_.block_protect ? static_cast<uint8_t>(block_locked(address_of(in_) % cells.size())) : 0xFF;
    case CMD_READ_SFDP: return i >= 5 ? sfdp_byte(address_of(in_) + static_cast<uint32_t>(i - 5)) : 0xFF;
    case CMD_READ: return i >= 4 ? cells.cells[(address_of(in_) + i - 4) % cells.size()] : 0xFF;
    case CMD_FAST_READ: return i >= 5 ? cells.cells[(address_of(in_) + i - 5) % cells.size()] : 0xFF;
    default: return 0xFF;
  }
}

// The W25Q..JV protection table (CMP = 0): BP2-BP0 give the upper (TB = 0) or lower (TB = 1)
// part of the array, 1/64 of it (at least one 64 KB block) doubled per step up to all at 111b;
// with SEC set, 4 KB doubled per step up to 32 KB. The tables stop at 32 KB for BP = 10x with
// SEC set and say nothing of 110b: taken as 32 KB too. CMP set protects the complement.
spi_nor::bp_range spi_nor::protected_range() const {
  const uint32_t size = cells.size();
  if (!type_.block_protect) return {0, 0, false};
  const uint32_t bp = (sr1 >> SR1_BP_SHIFT) & 7;
  uint32_t len;
  if (bp == 0) {
    len = 0;
  } else if (bp == 7) {
    len = size;
  } else if (sr1 & SR1_SEC) {
    len = 4096u << std::min<uint32_t>(bp - 1, 3);
  } else {
    len = std::min<uint32_t>(size, std::max<uint32_t>(64 * 1024, size / 64) << (bp - 1));
  }
  const bool bottom = (sr1 & SR1_TB) != 0;
  return {bottom ? 0 : size - len, bottom ? len : size, (sr2 & SR2_CMP) != 0};
}

bool spi_nor::is_protected(uint32_t addr) const {
  // With WPS set the individual block locks protect instead of BP2-BP0 and CMP.
  if (type_.block_protect && (sr3 & SR3_WPS)) return block_locked(addr);
  const bp_range r = protected_range();
  const bool inside = addr >= r.first && addr < r.end;
  return inside != r.outside;
}

// The lowest and highest 64 KB blocks lock per 4 KB sector, the others whole.
void spi_nor::set_block_lock(uint32_t addr, bool locked) {
  constexpr uint32_t BLOCK = 64 * 1024;
  const bool edge = addr < BLOCK || addr >= cells.size() - BLOCK;
  const uint32_t first = edge ? addr & ~0xFFFu : addr & ~(BLOCK - 1);
  const uint32_t end = edge ? first + 4096 : first + BLOCK;
  for (uint32_t a = first; a < end; a += 4096) locks_[a / 4096] = locked;
}

// Status register protection: SRL locks it until power-down (SRP clear) or for ever (SRP set,
// one-time programmable); SRP set alone locks it while WP# is low, unless QE has made IO2 a data
// line.
bool spi_nor::status_writable() const {
  if (sr2 & SR2_SRL) return false;
  const bool wp_pin_low = wp_low || (last_levels_ & 0x04) == 0;
  return !((sr1 & SR1_SRP) && (sr2 & SR2_QE) == 0 && wp_pin_low);
}

void spi_nor::write_status(int reg, uint8_t value, bool volatile_only) {
  switch (reg) {
    case 1:
      sr1 = static_cast<uint8_t>((sr1 & (SR1_WIP | SR1_WEL)) | (value & 0xFC));
      if (!volatile_only) nv_sr1 = static_cast<uint8_t>(value & 0xFC);
      break;
    case 2: {
      // The lock bits are one-time programmable: written as 1 they stay set, in the volatile
      // copy as in the non-volatile register; SUS is read-only.
      const uint8_t lb = static_cast<uint8_t>((sr2 | (volatile_only ? 0 : value)) & SR2_LB);
      sr2 = static_cast<uint8_t>((value & ~(SR2_LB | SR2_SUS)) | lb | (sr2 & SR2_SUS));
      if (!volatile_only) nv_sr2 = static_cast<uint8_t>((value & ~(SR2_LB | SR2_SUS)) | lb);
      break;
    }
    default:
      sr3 = static_cast<uint8_t>(value & 0x64);  // WPS, DRV1-DRV0
      if (!volatile_only) nv_sr3 = sr3;
      break;
  }
}

void spi_nor::command_end() {
  if (in_.empty() || busy()) return;  // commands sent while busy are ignored
  const uint8_t cmd = in_[0];
  const size_t n = in_.size();
  const bool wel = (sr1 & SR1_WEL) != 0;
  const bool volatile_write = volatile_enabled_;
  volatile_enabled_ = false;
  auto done = [this] { sr1 &= static_cast<uint8_t>(~SR1_WEL); };
  const bool status_write = (cmd == CMD_WRITE_STATUS && (n == 2 || n == 3)) ||
                            ((cmd == CMD_WRITE_STATUS2 || cmd == CMD_WRITE_STATUS3) && n == 2);
  if (cmd == CMD_WRITE_ENABLE && n == 1) {
    sr1 |= SR1_WEL;
  } else if (cmd == CMD_VOLATILE_WRITE_ENABLE && n == 1) {
    volatile_enabled_ = true;
  } else if (type_.block_protect && (cmd == CMD_BLOCK_LOCK || cmd == CMD_BLOCK_UNLOCK) && n == 4 && wel) {
    set_block_lock(address_of(in_) % cells.size(), cmd == CMD_BLOCK_LOCK);
    done();
  } else if (type_.block_protect && (cmd == CMD_GLOBAL_LOCK || cmd == CMD_GLOBAL_UNLOCK) && n == 1 && wel) {
    locks_.assign(locks_.size(), cmd == CMD_GLOBAL_LOCK);
    done();
  } else if (cmd == CMD_WRITE_DISABLE && n == 1) {
    sr1 &= static_cast<uint8_t>(~SR1_WEL);
  } else if (cmd == CMD_PAGE_PROGRAM && n >= 5 && wel) {
    // Bytes past the end of the page wrap to its start. A protected page is left as it is.
    const uint32_t addr = address_of(in_) % cells.size();
    const uint32_t page = addr & ~0xFFu;
    if (is_protected(page)) {
      done();
      return;
    }
    std::vector<uint8_t> data(in_.begin() + 4, in_.end());
    op_.start(PAGE_PROGRAM_US, [this, addr, page, data, done] {
      for (size_t j = 0; j < data.size(); j++) {
        const uint32_t a = page + ((addr + static_cast<uint32_t>(j)) & 0xFF);
        cells.program(a, &data[j], 1);
      }
      done();
    });
  } else if (cmd == type_.sector_erase_cmd && n == 4 && wel) {
    const uint32_t sector = (address_of(in_) % cells.size()) & ~0xFFFu;
    if (is_protected(sector)) {
      done();
      return;
    }
    op_.start(SECTOR_ERASE_US, [this, sector, done] {
      cells.erase(sector, 4096);
      done();
    });
  } else if ((cmd == CMD_CHIP_ERASE || cmd == CMD_CHIP_ERASE_2) && n == 1 && wel) {
    // Not executed while any cell is protected.
    const bp_range r = protected_range();
    const bool any_locked = std::find(locks_.begin(), locks_.end(), true) != locks_.end();
    const bool wps = type_.block_protect && (sr3 & SR3_WPS);
    if (wps ? any_locked : (r.outside ? (r.first > 0 || r.end < cells.size()) : r.end > r.first)) {
      done();
      return;
    }
    op_.start(CHIP_ERASE_US_PER_MB * cells.size() / (1u << 20), [this, done] {
      cells.erase(0, cells.size());
      done();
    });
  } else if (status_write && (wel || volatile_write)) {
    if (!status_writable()) {
      done();
      return;
    }
    std::vector<std::pair<int, uint8_t>> writes;
    if (cmd == CMD_WRITE_STATUS) {
      writes.push_back({1, in_[1]});
      if (n == 3) writes.push_back({2, in_[2]});
    } else {
      writes.push_back({cmd == CMD_WRITE_STATUS2 ? 2 : 3, in_[1]});
    }
    if (volatile_write) {
      // The volatile copy takes the value at once, with no busy time.
      for (auto [reg, value] : writes) write_status(reg, value, true);
    } else {
      op_.start(WRITE_STATUS_US, [this, writes, done] {
        for (auto [reg, value] : writes) write_status(reg, value, false);
        done();
      });
    }
  } else {
    return;
  }
  executed.push_back(cmd);
}

void spi_nor::xip_read(uint8_t cmd, uint32_t addr, uint32_t dummy_cycles, int data_lines, uint8_t *out, uint32_t n) {
  std::fill(out, out + n, 0xFF);  // lines nobody drives
  if (continuous || busy()) return;
  uint32_t want_dummy;
  int want_lines;
  switch (cmd) {
    case CMD_READ: want_dummy = 0, want_lines = 1; break;
    case CMD_FAST_READ: want_dummy = 8, want_lines = 1; break;
    case CMD_QUAD_OUTPUT_READ:
      if ((sr2 & SR2_QE) == 0) return;  // refused without the quad-enable bit
      want_dummy = 8, want_lines = 4;
      break;
    default: return;
  }
  const bool garbled = want_dummy != dummy_cycles || want_lines != data_lines;
  for (uint32_t j = 0; j < n; j++) {
    uint8_t b = cells.cells[(addr + j) % cells.size()];
    out[j] = garbled ? static_cast<uint8_t>(b ^ 0xA5) : b;
  }
}

void spi_nor::boot() { continuous = boot_continuous_; }

// The state file holds the non-volatile registers: the next run powers the flash up with them.
void spi_nor::save(chip_state &state) const {
  state["flash"] = cells.cells;
  state["flash_sr1"] = {nv_sr1};
  state["flash_sr2"] = {nv_sr2};
  state["flash_sr3"] = {nv_sr3};
  state["flash_continuous"] = {static_cast<uint8_t>(continuous)};
}

void spi_nor::load(const chip_state &state) {
  cells.cells = saved_blob(state, "flash", cells.size());
  nv_sr2 = saved_blob(state, "flash_sr2", 1)[0];
  // States saved before the model kept them have status registers 1 and 3 at the part's values.
  if (state.count("flash_sr1")) nv_sr1 = saved_blob(state, "flash_sr1", 1)[0];
  if (state.count("flash_sr3")) nv_sr3 = saved_blob(state, "flash_sr3", 1)[0];
  power_up();
  continuous = saved_blob(state, "flash_continuous", 1)[0] != 0;
}

}  // namespace sim
