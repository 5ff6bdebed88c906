/*
 * Models an FPGA's flash programming over JTAG as a state machine driven by the tap: a loaded
 * instruction goes to instruction(), captured() fills the data register for reading, and data()
 * acts on what was shifted in. These handlers first let op_ finish what is due, then check
 * config_mode and busy() where the command depends on them. Timed work goes to op_ as a lambda, so
 * its result shows only once the operation ends. A programming run therefore enables a mode,
 * waits, sets the address, and sends rows that advance it one by one.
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
  uint32_t ufm_pages;
};

// Configuration flash rows and user flash pages of the three parts (the family's programming
// and configuration guide, and its user flash guide).
constexpr part_t parts[] = {
    {0x012B9043, 1151, 191},  // LCMXO2-640HC
    {0x012BA043, 2175, 511},  // LCMXO2-1200HC
    {0x012BB043, 3198, 639},  // LCMXO2-2000HC
};

// An IDCODE that is not in the table gets the sizes of the second entry, 2175 rows and 511 pages,
// so the lookup cannot fail.
const part_t &part_of(uint32_t idcode) {
  for (const part_t &p : parts)
    if (p.idcode == idcode) return p;
  return parts[1];
}

// The first bit is the least significant: {0,0,0,1,0,0,0,0} gives 0x08. Bits past the end of a
// short vector count as 0, and count may be at most 64, the width of the result.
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
  // The part only supplies defaults; the rows and ufm_pages parameters override them. Both sectors
  // start as zeros, which is the erased state here.
  const part_t &part = part_of(tap_.idcode);
  cfg.assign(static_cast<size_t>(param_u32(params, "rows", part.rows)) * ROW_BYTES, 0);
  ufm.assign(static_cast<size_t>(param_u32(params, "ufm_pages", part.ufm_pages)) * ROW_BYTES, 0);
  secured = param_u32(params, "secured", 0) != 0;
}

// Completing a due operation comes first, because its effect may change running or config_mode,
// which are read below. status_busy_ is mixed in only here, so LSC_CHECK_BUSY can read idle while
// this word still shows BUSY.
uint32_t machxo2::status() {
  op_.complete_if_due();
  uint32_t s = 0;
  if (running) s |= STATUS_DONE;
  if (config_mode != mode::off) s |= STATUS_ISC_ENABLED;
  if (busy() || status_busy_) s |= STATUS_BUSY;
  if (fail) s |= STATUS_FAIL;
  return s;
}

bool machxo2::start(uint64_t duration_us, std::function<void()> effect) {
  // Outside configuration mode the configuration instructions do nothing, and a command sent
  // while an operation runs is lost.
  if (config_mode == mode::off || busy()) return false;
  // Only an accepted command clears the flag; a lost one leaves the previous result readable.
  fail = false;
  op_.start(duration_us, std::move(effect));
  return true;
}

// The address counts rows, not bytes: with 2175 rows the last valid one is 2174, at byte 34784.
// The pointer leads into cfg or ufm and holds only while that vector keeps its storage.
uint8_t *machxo2::page_at_address() {
  std::vector<uint8_t> &sector = address_ufm ? ufm : cfg;
  if (address >= sector.size() / ROW_BYTES) return nullptr;
  return &sector[address * ROW_BYTES];
}

// data() calls this with a mode active, nothing running and fail already cleared, so a refusal
// here only has to set fail.
void machxo2::erase(uint8_t operand) {
  uint8_t flash = operand & (ERASE_FEATURE | ERASE_CFG | ERASE_UFM);
  if (flash && config_mode != mode::flash) {
    fail = true;  // a flash erase needs flash access mode
    return;
  }
  // One protected sector refuses the whole command: with otp 0x04, operand 0x0C erases neither the
  // configuration flash nor the UFM.
  if (flash & otp) {
    fail = true;  // a one-time-programmable sector is never erased again
    return;
  }
  if (!flash) {
    if (operand & ERASE_SRAM) start(SRAM_ERASE_US, [this] { running = false; });
    return;
  }
  // All selected sectors share one operation and one duration, and keep their old contents until
  // it ends. The operand and mask are captured by value because the lambda runs after this call
  // has returned.
  if (start(FLASH_ERASE_US, [this, operand, flash] {
        if (operand & ERASE_SRAM) running = false;
        if (flash & ERASE_FEATURE) {
          feature_row = 0;
          feabits = 0;
        }
        if (flash & ERASE_CFG) {
          std::fill(cfg.begin(), cfg.end(), 0);
          usercode = 0;
          done_flash = false;
          secured = false;  // erasing the configuration flash clears its security
        }
        if (flash & ERASE_UFM) std::fill(ufm.begin(), ufm.end(), 0);
      }))
    flash_erases++;
}

// Instructions without a data register act when they are loaded.
void machxo2::instruction(uint32_t ir) {
  op_.complete_if_due();  // an operation that has ended has taken its effect (the mode it enters)
  switch (ir) {
    case LSC_INIT_ADDRESS:
    case LSC_INIT_ADDR_UFM:
      if (config_mode != mode::off && !busy()) {
        address = 0;
        address_ufm = ir == LSC_INIT_ADDR_UFM;
      }
      break;
    case ISC_PROGRAM_DONE:
      // In SRAM mode the command fails at once without starting an operation; with no mode enabled
      // it is ignored and fail keeps its value.
      if (config_mode == mode::flash)
        start(ROW_PROGRAM_US, [this] { done_flash = true; });
      else if (config_mode == mode::sram)
        fail = true;
      break;
    case ISC_PROGRAM_SECURITY:
      if (config_mode == mode::flash) start(ROW_PROGRAM_US, [this] { secured = true; });
      break;
    case ISC_DISABLE:
      if (!busy()) config_mode = mode::off;
      break;
    case LSC_REFRESH:
      // The device loads its configuration from flash and, when DONE is set there, runs it.
      if (busy()) break;
      config_mode = mode::off;
      // Refresh works without a configuration mode. An unset DONE bit stops a design that was
      // running; address and fail stay as they were, unlike after power_on().
      running = done_flash;
      refreshes++;
      break;
    default:
      break;
  }
}

void machxo2::data(uint32_t ir, const std::vector<bool> &bits) {
  op_.complete_if_due();
  switch (ir) {
    case ISC_ENABLE: {
      // The device enters the mode only once the enable time has passed; a command before then
      // is lost.
      if (busy()) break;
      uint64_t operand = bits_value(bits, 0, 8);
      fail = false;
      if (operand == ENABLE_SRAM || operand == ENABLE_FLASH) {
        mode m = operand == ENABLE_SRAM ? mode::sram : mode::flash;
        // This goes to op_ directly because start() refuses while the mode is off, which is just
        // when enabling is needed. Until the time has passed, the previous mode stays in
        // config_mode.
        op_.start(ENABLE_US, [this, m] { config_mode = m; });
      } else {
        fail = true;
      }
      break;
    }
    case ISC_ERASE:
      if (config_mode == mode::off || busy()) break;
      // Cleared here and not left to start(), since erase() can refuse, or find no known bit in
      // the operand, without reaching start().
      fail = false;
      erase(static_cast<uint8_t>(bits_value(bits, 0, 8)));
      break;
    case LSC_WRITE_ADDRESS: {
      if (config_mode == mode::off || busy()) break;
      // For example, 0x40000005 selects page 5 of the UFM and 0x00000005 row 5 of the
      // configuration flash; bits outside the two masks are ignored.
      uint64_t v = bits_value(bits, 0, 32);
      address_ufm = (v & ADDRESS_UFM) != 0;
      address = static_cast<uint32_t>(v & ADDRESS_PAGE);
      break;
    }
    case LSC_PROG_INCR_NV: {
      if (config_mode != mode::flash || busy()) break;
      bool in_ufm = address_ufm;
      uint32_t row = address;
      uint8_t *page = page_at_address();
      // The sector, row and pointer are taken before this step, and the step comes before the
      // checks, so a refused row still uses up its address. If row 5 fails, the next data goes to
      // row 6.
      address++;
      // Security and fail_row_ block configuration rows only, while the one-time-programmable bit
      // is checked for the addressed sector. The next accepted operation clears fail again, so the
      // status has to be read after a row to catch its failure.
      if (!page || (!in_ufm && (secured || row == fail_row_)) || (otp & (in_ufm ? ERASE_UFM : ERASE_CFG))) {
        fail = true;
        break;
      }
      std::vector<uint8_t> bytes(ROW_BYTES);
      for (int i = 0; i < ROW_BYTES; i++) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(bits_value(bits, static_cast<size_t>(i) * 8, 8));
      // The lambda holds a raw pointer into cfg or ufm, so neither vector may be reallocated
      // before the operation ends. The data is copied because the local buffer is gone by then.
      start(ROW_PROGRAM_US, [page, bytes] {
        for (int i = 0; i < ROW_BYTES; i++) page[i] |= bytes[static_cast<size_t>(i)];
      });
      break;
    }
    case LSC_PROG_FEATURE: {
      // No busy check is needed here, as start() drops the command while another operation runs.
      if (config_mode != mode::flash) break;
      uint64_t v = bits_value(bits, 0, 64);
      start(ROW_PROGRAM_US, [this, v] { feature_row |= v; });
      break;
    }
    case LSC_PROG_FEABITS: {
      if (config_mode != mode::flash) break;
      uint16_t v = static_cast<uint16_t>(bits_value(bits, 0, 16));
      start(ROW_PROGRAM_US, [this, v] { feabits = static_cast<uint16_t>(feabits | v); });
      break;
    }
    case ISC_PROGRAM_USERCODE: {
      if (config_mode != mode::flash || busy()) break;
      if (otp & ERASE_CFG) {
        fail = true;
        break;
      }
      uint32_t v = static_cast<uint32_t>(bits_value(bits, 0, 32));
      start(ROW_PROGRAM_US, [this, v] { usercode |= v; });
      break;
    }
    case LSC_PROG_OTP: {
      if (config_mode != mode::flash) break;
      uint8_t v = static_cast<uint8_t>(bits_value(bits, 0, 8) & (ERASE_CFG | ERASE_UFM));
      start(ROW_PROGRAM_US, [this, v] { otp = static_cast<uint8_t>(otp | v); });
      break;
    }
    case LSC_READ_INCR_NV:
      // The address moves on update, after captured() has taken the row during the same scan, so
      // repeated scans return consecutive rows.
      if (config_mode != mode::off && !busy()) address++;
      break;
    default:
      break;
  }
}

// Reading changes no address. The vector lengths must agree with tap::dr_length() for the same
// instruction.
std::vector<bool> machxo2::captured(uint32_t ir) {
  op_.complete_if_due();
  switch (ir) {
    case IDCODE_PUB: return value_bits(tap_.idcode, 32);
    case LSC_CHECK_BUSY: return value_bits(busy() ? 1 : 0, 1);
    case LSC_READ_STATUS: return value_bits(status(), 32);
    case LSC_READ_INCR_NV: {
      std::vector<bool> bits(128, false);
      // A secured device shows no configuration data; one not in flash access mode or busy
      // shows none at all.
      if (config_mode != mode::flash || busy() || (secured && !address_ufm)) return bits;
      const uint8_t *page = page_at_address();
      if (!page) return bits;
      for (size_t i = 0; i < 128; i++) bits[i] = ((page[i / 8] >> (i % 8)) & 1u) != 0;
      return bits;
    }
    // The usercode can be read in any mode, even from a secured device, but reads 0 during an
    // operation.
    case USERCODE: return value_bits(busy() ? 0 : usercode, 32);
    case LSC_READ_OTP: return value_bits(otp, 8);
    case LSC_READ_FEATURE:
      return value_bits(config_mode == mode::flash && !busy() ? feature_row : 0, 64);
    case LSC_READ_FEABITS:
      return value_bits(config_mode == mode::flash && !busy() ? feabits : 0, 16);
    default: return {false};
  }
}

// LSC_CHECK_BUSY also takes the default length, matching the single bit captured() returns for it.
int machxo2::tap::dr_length(uint32_t instruction) const {
  switch (instruction) {
    case IDCODE_PUB:
    case LSC_READ_STATUS:
    case LSC_WRITE_ADDRESS:
    case ISC_PROGRAM_USERCODE:
    case USERCODE: return 32;
    case ISC_ENABLE:
    case ISC_ERASE:
    case LSC_PROG_OTP:
    case LSC_READ_OTP: return 8;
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
  // Dropped before the reset, so that a pending enable cannot bring its mode back afterwards.
  op_.abandon();
  config_mode = mode::off;
  address = 0;
  address_ufm = false;
  fail = false;
  running = done_flash;  // the device loads its configuration from flash
}

// Multi-byte values are stored low byte first: usercode 0x12345678 becomes 78 56 34 12. The page
// address, the fail flag and an operation in progress are not saved.
void machxo2::save(chip_state &state) const {
  state["cfg"] = cfg;
  state["ufm"] = ufm;
  state["usercode"] = {static_cast<uint8_t>(usercode), static_cast<uint8_t>(usercode >> 8),
                       static_cast<uint8_t>(usercode >> 16), static_cast<uint8_t>(usercode >> 24)};
  state["otp"] = {otp};
  std::vector<uint8_t> fr(8);
  for (size_t i = 0; i < 8; i++) fr[i] = static_cast<uint8_t>(feature_row >> (8 * i));
  state["feature_row"] = fr;
  state["feabits"] = {static_cast<uint8_t>(feabits), static_cast<uint8_t>(feabits >> 8)};
  state["done"] = {static_cast<uint8_t>(done_flash)};
  state["secured"] = {static_cast<uint8_t>(secured)};
  state["running"] = {static_cast<uint8_t>(running)};
  // A run is not a power cycle: a device the run left in configuration mode is still there.
  state["mode"] = {static_cast<uint8_t>(config_mode)};
}

// Keys, lengths and byte order must mirror save(). The flash sizes asked for are those the
// constructor set from the parameters.
void machxo2::load(const chip_state &state) {
  cfg = saved_blob(state, "cfg", cfg.size());
  ufm = saved_blob(state, "ufm", ufm.size());
  const std::vector<uint8_t> &uc = saved_blob(state, "usercode", 4);
  // The top byte is widened before its shift, since a value of 0x80 or more would not fit a signed
  // 32-bit int.
  usercode = static_cast<uint32_t>(uc[0] | (uc[1] << 8) | (uc[2] << 16)) | (static_cast<uint32_t>(uc[3]) << 24);
  otp = saved_blob(state, "otp", 1)[0];
  const std::vector<uint8_t> &fr = saved_blob(state, "feature_row", 8);
  feature_row = 0;
  for (size_t i = 0; i < 8; i++) feature_row |= static_cast<uint64_t>(fr[i]) << (8 * i);
  const std::vector<uint8_t> &fb = saved_blob(state, "feabits", 2);
  feabits = static_cast<uint16_t>(fb[0] | (fb[1] << 8));
  done_flash = saved_blob(state, "done", 1)[0] != 0;
  secured = saved_blob(state, "secured", 1)[0] != 0;
  running = saved_blob(state, "running", 1)[0] != 0;
  uint8_t m = saved_blob(state, "mode", 1)[0];
  // A stored number that matches neither access mode becomes off, so config_mode always holds a
  // valid enumerator.
  config_mode = m == static_cast<uint8_t>(mode::flash) ? mode::flash : m == static_cast<uint8_t>(mode::sram) ? mode::sram : mode::off;
}

namespace {

std::unique_ptr<chip> make_machxo2(const chip_params &params) { return std::make_unique<machxo2>(params); }

}  // namespace

SIM_REGISTER_CHIP(machxo2, make_machxo2);

}  // namespace sim
