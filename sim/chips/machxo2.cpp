/*
 * Simulates an FPGA with on-chip configuration flash, driven through its JTAG TAP. The TAP hands
 * each loaded instruction to instruction(), fetches read data from captured() and passes
 * shifted-in data to data(). Flash access first needs ISC_ENABLE with the flash operand. Flash
 * changes then go through start(), and their effects reach the cells only when the timed operation
 * ends, so a client polls busy between commands. Programming DONE does not start the design by
 * itself: running picks it up at a refresh or power-on.
 */
#include "machxo2.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

struct part_t {
  uint32_t idcode;
  uint32_t rows;
};

// Configuration flash rows of the three parts.
constexpr part_t parts[] = {
    {0x012B9043, 1151},  // LCMXO2-640HC
    {0x012BA043, 2175},  // LCMXO2-1200HC
    {0x012BB043, 3198},  // LCMXO2-2000HC
};

// An idcode that is not in the table gets the row count of the second part, 2175.
uint32_t default_rows(uint32_t idcode) {
  for (const part_t &p : parts)
    if (p.idcode == idcode) return p.rows;
  return parts[1].rows;
}

// Reads a field with its lowest bit first, so the bits 1, 0, 1 give 5. Bits past the end of a
// short scan count as 0; count must not exceed 64.
uint64_t bits_value(const std::vector<bool> &bits, size_t first, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count && first + i < bits.size(); i++) v |= static_cast<uint64_t>(bits[first + i]) << i;
  return v;
}

std::vector<bool> value_bits(uint64_t v, size_t count) {
  std::vector<bool> bits(count);
  for (size_t i = 0; i < count; i++) bits[i] = ((v >> i) & 1u) != 0;
  return bits;
}

}  // namespace

machxo2::machxo2(const chip_params &params)
    : op_(params),
      tap_(*this, param_u32(params, "idcode", 0x012BA043)),
      fail_row_(param_u32(params, "fail_row", 0xFFFFFFFF)),
      status_busy_(param_u32(params, "status_busy", 0) != 0) {
  // The default row count depends on the idcode the TAP was built with. The cells start at 0,
  // which is the erased state here.
  cfg.assign(static_cast<size_t>(param_u32(params, "rows", default_rows(tap_.idcode))) * ROW_BYTES, 0);
  secured = param_u32(params, "secured", 0) != 0;
}

uint32_t machxo2::status() {
  uint32_t s = 0;
  if (running) s |= STATUS_DONE;
  if (config_mode != mode::off) s |= STATUS_ISC_ENABLED;
  // status_busy_ holds the busy bit in this word only; LSC_CHECK_BUSY and the command checks go by
  // busy() alone.
  if (busy() || status_busy_) s |= STATUS_BUSY;
  if (fail) s |= STATUS_FAIL;
  return s;
}

bool machxo2::start(uint64_t duration_us, std::function<void()> effect) {
  // Outside configuration mode the configuration instructions do nothing, and a command sent
  // while an operation runs is lost.
  if (config_mode == mode::off || busy()) return false;
  // An accepted command clears the failure of the one before it, so a client must read the status
  // before sending the next.
  fail = false;
  op_.start(duration_us, std::move(effect));
  return true;
}

// Instructions without a data register act when they are loaded.
void machxo2::instruction(uint32_t ir) {
  switch (ir) {
    case LSC_INIT_ADDRESS:
      // Entering configuration mode leaves the row address alone, so a pass over the rows starts
      // with this instruction.
      if (config_mode != mode::off && !busy()) address = 0;
      break;
    case ISC_PROGRAM_DONE:
      if (config_mode == mode::flash)
        start(ROW_PROGRAM_US, [this] { done_flash = true; });
      else if (config_mode == mode::sram)
        fail = true;
      break;
    case ISC_DISABLE:
      // Ignored while an operation runs, so the client has to wait for it to end before leaving
      // configuration mode.
      if (!busy()) config_mode = mode::off;
      break;
    case LSC_REFRESH:
      // The device loads its configuration from flash and, when DONE is set there, runs it.
      if (busy()) break;
      config_mode = mode::off;
      running = done_flash;
      refreshes++;
      break;
    default:
      break;
  }
}

void machxo2::data(uint32_t ir, const std::vector<bool> &bits) {
  switch (ir) {
    case ISC_ENABLE: {
      if (busy()) break;
      uint64_t operand = bits_value(bits, 0, 8);
      // Cleared before the operand is judged: an unknown one ends with fail set and config_mode as
      // it was.
      fail = false;
      if (operand == ENABLE_SRAM)
        config_mode = mode::sram;
      else if (operand == ENABLE_FLASH)
        config_mode = mode::flash;
      else
        fail = true;
      break;
    }
    case ISC_ERASE: {
      if (config_mode == mode::off || busy()) break;
      uint8_t operand = static_cast<uint8_t>(bits_value(bits, 0, 8));
      fail = false;
      if (operand & ERASE_SRAM) running = false;  // the SRAM clears at once
      // The UFM bit alone still takes the full erase time and counts as a flash erase, though no
      // cells modelled here change.
      uint8_t flash = operand & (ERASE_FEATURE | ERASE_CFG | ERASE_UFM);
      if (!flash) break;
      if (config_mode != mode::flash) {
        fail = true;  // flash erase needs flash access mode
        break;
      }
      // The operand is captured by value because the effect runs after this call has returned. The
      // counter goes up when the erase is accepted, not when it ends.
      if (start(FLASH_ERASE_US, [this, flash] {
        if (flash & ERASE_FEATURE) {
          feature_row = 0;
          feabits = 0;
        }
        if (flash & ERASE_CFG) {
          std::fill(cfg.begin(), cfg.end(), 0);
          done_flash = false;
          secured = false;  // erasing the configuration flash clears its security
        }
      }))
        flash_erases++;
      break;
    }
    case LSC_PROG_INCR_NV: {
      if (config_mode != mode::flash || busy()) break;
      // The address moves on even when the row is refused. With fail_row 5, row 5 stays unwritten
      // and sets fail, and the next write goes to row 6.
      uint32_t row = address++;
      if (row >= rows() || secured || row == fail_row_) {
        fail = true;
        break;
      }
      std::vector<uint8_t> bytes(ROW_BYTES);
      for (int i = 0; i < ROW_BYTES; i++) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(bits_value(bits, static_cast<size_t>(i) * 8, 8));
      start(ROW_PROGRAM_US, [this, row, bytes] {
        // Programming can only set bits: 0x0F written over 0xF0 leaves 0xFF. New contents
        // therefore need an erase first.
        for (int i = 0; i < ROW_BYTES; i++) cfg[row * ROW_BYTES + static_cast<uint32_t>(i)] |= bytes[static_cast<size_t>(i)];
      });
      break;
    }
    case LSC_PROG_FEATURE: {
      if (config_mode != mode::flash) break;
      uint64_t v = bits_value(bits, 0, 64);
      // No busy test is needed before this, since start() drops the command while another
      // operation runs.
      start(ROW_PROGRAM_US, [this, v] { feature_row |= v; });
      break;
    }
    case LSC_PROG_FEABITS: {
      if (config_mode != mode::flash) break;
      uint16_t v = static_cast<uint16_t>(bits_value(bits, 0, 16));
      start(ROW_PROGRAM_US, [this, v] { feabits = static_cast<uint16_t>(feabits | v); });
      break;
    }
    case LSC_READ_INCR_NV:
      // The row was already captured at the start of this scan, so stepping here makes the next
      // scan show the following row.
      if (config_mode != mode::off && !busy()) address++;
      break;
    default:
      break;
  }
}

std::vector<bool> machxo2::captured(uint32_t ir) {
  switch (ir) {
    case IDCODE_PUB: return value_bits(tap_.idcode, 32);
    case LSC_CHECK_BUSY: return value_bits(busy() ? 1 : 0, 1);
    case LSC_READ_STATUS: return value_bits(status(), 32);
    case LSC_READ_INCR_NV: {
      std::vector<bool> bits(128, false);
      // A secured device, or one not in flash access mode or busy, shows no configuration data.
      if (config_mode != mode::flash || busy() || secured || address >= rows()) return bits;
      // Bit 0 of byte 0 leaves first, so bit 9 of the scan is bit 1 of byte 1. data() unpacks rows
      // in the same order, which lets a verify compare them directly.
      for (size_t i = 0; i < 128; i++) bits[i] = ((cfg[address * ROW_BYTES + i / 8] >> (i % 8)) & 1u) != 0;
      return bits;
    }
    case LSC_READ_FEATURE:
      // Outside flash mode or while busy this reads as 0 without setting fail. Security does not
      // hide it, unlike the rows.
      return value_bits(config_mode == mode::flash && !busy() ? feature_row : 0, 64);
    case LSC_READ_FEABITS:
      return value_bits(config_mode == mode::flash && !busy() ? feabits : 0, 16);
    default: return {false};
  }
}

// For the instructions that read data, these lengths must match the number of bits captured()
// returns.
int machxo2::tap::dr_length(uint32_t instruction) const {
  switch (instruction) {
    case IDCODE_PUB:
    case LSC_READ_STATUS: return 32;
    case ISC_ENABLE:
    case ISC_ERASE: return 8;
    case LSC_PROG_INCR_NV:
    case LSC_READ_INCR_NV: return 128;
    case LSC_PROG_FEATURE:
    case LSC_READ_FEATURE: return 64;
    case LSC_PROG_FEABITS:
    case LSC_READ_FEABITS: return 16;
    default: return 1;  // BYPASS, and the instructions without a data register
  }
}

std::vector<bool> machxo2::tap::capture_dr(uint32_t instruction) { return owner_.captured(instruction); }
void machxo2::tap::update_dr(uint32_t instruction, const std::vector<bool> &bits) { owner_.data(instruction, bits); }
void machxo2::tap::update_ir(uint32_t instruction) { owner_.instruction(instruction); }

void machxo2::power_on() {
  // Dropped before DONE is read below, so a DONE program cut short by the power cycle does not
  // start the design.
  op_.abandon();
  config_mode = mode::off;
  fail = false;
  running = done_flash;  // the device loads its configuration from flash
}

void machxo2::save(chip_state &state) const {
  state["cfg"] = cfg;
  std::vector<uint8_t> fr(8);
  // Stored low byte first, the order load() rebuilds it in.
  for (size_t i = 0; i < 8; i++) fr[i] = static_cast<uint8_t>(feature_row >> (8 * i));
  state["feature_row"] = fr;
  state["feabits"] = {static_cast<uint8_t>(feabits), static_cast<uint8_t>(feabits >> 8)};
  state["done"] = {static_cast<uint8_t>(done_flash)};
  state["secured"] = {static_cast<uint8_t>(secured)};
  state["running"] = {static_cast<uint8_t>(running)};
}

void machxo2::load(const chip_state &state) {
  // Returns a reference into the saved state after checking that the entry exists and has the
  // exact size. For cfg that is the size of this chip, so a state saved with another row count is
  // rejected.
  auto blob = [&state](const std::string &name, size_t size) -> const std::vector<uint8_t> & {
    auto it = state.find(name);
    if (it == state.end()) throw std::invalid_argument("saved state has no " + name);
    if (it->second.size() != size)
      throw std::invalid_argument("saved " + name + " has " + std::to_string(it->second.size()) + " bytes, not " +
                                  std::to_string(size));
    return it->second;
  };
  cfg = blob("cfg", cfg.size());
  const std::vector<uint8_t> &fr = blob("feature_row", 8);
  feature_row = 0;
  for (size_t i = 0; i < 8; i++) feature_row |= static_cast<uint64_t>(fr[i]) << (8 * i);
  const std::vector<uint8_t> &fb = blob("feabits", 2);
  feabits = static_cast<uint16_t>(fb[0] | (fb[1] << 8));
  done_flash = blob("done", 1)[0] != 0;
  secured = blob("secured", 1)[0] != 0;
  running = blob("running", 1)[0] != 0;
}

namespace {

std::unique_ptr<chip> make_machxo2(const chip_params &params) { return std::make_unique<machxo2>(params); }

}  // namespace

SIM_REGISTER_CHIP(machxo2, make_machxo2);

}  // namespace sim
