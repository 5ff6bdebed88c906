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

// The words after the first three, as a part of JESD216B lists them (erase types, timings).
std::vector<uint32_t> bfpt16(uint32_t word1, uint32_t word2) {
  return {word1,      word2,      WORD3_READS, 0xBB423B08, 0xFFFFFFFE, 0xFF00FFFF, 0xEB40FFFF, 0x52200C20,
          0x0000D810, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};
}

const std::vector<spi_nor_type> &types() {
  static const std::vector<spi_nor_type> table = {
      {"sfdp_2m", {0xEF, 0x40, 0x15}, 2u << 20, bfpt16(WORD1_QUAD, 0x00FFFFFF), 0x20},
      {"sfdp_16m", {0xEF, 0x40, 0x18}, 16u << 20, bfpt16(WORD1_QUAD, 0x07FFFFFF), 0x20},
      // The original 9-word table; its 1-1-4 fields are zero, as the part has no such read.
      {"sfdp9_1m", {0xC2, 0x20, 0x14}, 1u << 20,
       {WORD1_NO_QUAD, 0x007FFFFF, 0x00000000, 0x00000000, 0xFFFFFFEE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF00FF00},
       0x20},
      {"jedec_2m", {0xEF, 0x30, 0x15}, 2u << 20, {}, 0x20},
      {"sfdp_32m_4byte", {0xC2, 0x20, 0x19}, 32u << 20, bfpt16(WORD1_QUAD_4BYTE, 0x0FFFFFFF), 0x20},
      // Density as a power of two: 2^28 bits.
      {"sfdp_32m_3byte", {0x20, 0xBA, 0x19}, 32u << 20, bfpt16(WORD1_QUAD, 0x8000001C), 0x20},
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
  if (param_u32(params, "qe", 1) != 0) sr2 |= SR2_QE;
  continuous = boot_continuous_;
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
  mode_bits_ = 0;
}

void spi_nor::deselect() {
  if (!selected_) return;
  selected_ = false;
  if (continuous_transaction_) {
    // The mode bits clocked in decide whether the next transaction is a read again.
    if (clocks_ >= 8 && !keeps_continuous(mode_bits_)) continuous = false;
    return;
  }
  command_end();
}

uint8_t spi_nor::exchange(uint8_t mosi, uint8_t io_levels) {
  if (!selected_) return 0xFF;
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
  if (busy() && cmd != CMD_READ_STATUS && cmd != CMD_READ_STATUS2) return 0xFF;
  switch (cmd) {
    case CMD_READ_JEDEC_ID: return i <= 3 ? type_.jedec[i - 1] : 0xFF;
    case CMD_READ_STATUS: return status1();
    case CMD_READ_STATUS2: return sr2;
    case CMD_READ_SFDP: return i >= 5 ? sfdp_byte(address_of(in_) + static_cast<uint32_t>(i - 5)) : 0xFF;
    case CMD_READ: return i >= 4 ? cells.cells[(address_of(in_) + i - 4) % cells.size()] : 0xFF;
    case CMD_FAST_READ: return i >= 5 ? cells.cells[(address_of(in_) + i - 5) % cells.size()] : 0xFF;
    default: return 0xFF;
  }
}

void spi_nor::command_end() {
  if (in_.empty() || busy()) return;  // commands sent while busy are ignored
  const uint8_t cmd = in_[0];
  const size_t n = in_.size();
  const bool wel = (sr1 & SR1_WEL) != 0;
  auto done = [this] { sr1 &= static_cast<uint8_t>(~SR1_WEL); };
  if (cmd == CMD_WRITE_ENABLE && n == 1) {
    sr1 |= SR1_WEL;
  } else if (cmd == CMD_WRITE_DISABLE && n == 1) {
    sr1 &= static_cast<uint8_t>(~SR1_WEL);
  } else if (cmd == CMD_PAGE_PROGRAM && n >= 5 && wel) {
    // Bytes past the end of the page wrap to its start.
    const uint32_t addr = address_of(in_) % cells.size();
    const uint32_t page = addr & ~0xFFu;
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
    op_.start(SECTOR_ERASE_US, [this, sector, done] {
      cells.erase(sector, 4096);
      done();
    });
  } else if ((cmd == CMD_CHIP_ERASE || cmd == CMD_CHIP_ERASE_2) && n == 1 && wel) {
    op_.start(CHIP_ERASE_US_PER_MB * cells.size() / (1u << 20), [this, done] {
      cells.erase(0, cells.size());
      done();
    });
  } else if (cmd == CMD_WRITE_STATUS && (n == 2 || n == 3) && wel) {
    const uint8_t s1 = in_[1];
    const int s2 = n == 3 ? in_[2] : -1;
    sr1 = static_cast<uint8_t>((sr1 & (SR1_WIP | SR1_WEL)) | (s1 & 0xFC));
    if (s2 >= 0) sr2 = static_cast<uint8_t>(s2);
    done();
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

void spi_nor::save(chip_state &state) const {
  state["flash"] = cells.cells;
  state["flash_sr2"] = {sr2};
  state["flash_continuous"] = {static_cast<uint8_t>(continuous)};
}

void spi_nor::load(const chip_state &state) {
  auto blob = [&state](const std::string &name, size_t size) -> const std::vector<uint8_t> & {
    auto it = state.find(name);
    if (it == state.end()) throw std::invalid_argument("saved state has no " + name);
    if (it->second.size() != size)
      throw std::invalid_argument("saved " + name + " has " + std::to_string(it->second.size()) + " bytes, not " +
                                  std::to_string(size));
    return it->second;
  };
  cells.cells = blob("flash", cells.size());
  sr2 = blob("flash_sr2", 1)[0];
  continuous = blob("flash_continuous", 1)[0] != 0;
}

}  // namespace sim
