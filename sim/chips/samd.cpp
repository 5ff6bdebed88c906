#include "chips/samd.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

using dsu = dsu_reset_extension;

// NVMCTRL register offsets.
constexpr uint32_t NVM_CTRLA = 0x00;
constexpr uint32_t NVM_CTRLB = 0x04;
constexpr uint32_t NVM_PARAM = 0x08;
constexpr uint32_t NVM_INTFLAG = 0x14;
constexpr uint32_t NVM_STATUS = 0x18;
constexpr uint32_t NVM_ADDR = 0x1C;
constexpr uint32_t NVM_LOCK = 0x20;
constexpr uint32_t CTRLB_MANW = 1u << 7;
constexpr uint32_t CTRLB_WRITABLE = 0x0007039E;  // RWS, MANW, SLEEPPRM, READMODE, CACHEDIS
constexpr uint32_t ADDR_MASK = 0x00FFFFFF;  // wide enough for the auxiliary space at 0x00804000
constexpr uint16_t STATUS_W1C = samd_chip::STATUS_PROGE | samd_chip::STATUS_LOCKE | samd_chip::STATUS_NVME;
constexpr uint8_t CTRLA_KEY = 0xA5;

// NVMCTRL commands (CTRLA.CMD).
constexpr uint8_t CMD_ER = 0x02;
constexpr uint8_t CMD_WP = 0x04;
constexpr uint8_t CMD_EAR = 0x05;
constexpr uint8_t CMD_WAP = 0x06;
constexpr uint8_t CMD_LR = 0x40;
constexpr uint8_t CMD_UR = 0x41;
constexpr uint8_t CMD_PBC = 0x44;
constexpr uint8_t CMD_SSB = 0x45;

// First two words of the User Row as shipped: BOOTPROT and EEPROM size 0, every lock region
// unlocked (bits 63:48).
constexpr uint8_t USER_ROW_FACTORY[8] = {0xFF, 0xC7, 0xE0, 0xD8, 0x5D, 0xFC, 0xFF, 0xFF};
constexpr uint32_t USER_ROW_LOCK_OFFSET = 6;
// BOOTPROT, User Row bits 2:0: 7 protects nothing, 6 down to 0 protect 512 bytes up to 32 KB.
constexpr uint32_t BOOTPROT_MASK = 0x7;
constexpr uint32_t BOOTPROT_MIN_SIZE = 512;

// The DSU_DID bits that name the PIC32CM JH (processor, family and series), whose DSU has a
// chip-erase lock.
constexpr uint32_t DID_SERIES_MASK = 0xFFFF0000;
constexpr uint32_t DID_PIC32CM_JH = 0x11060000;
constexpr uint32_t NO_ROW = 0xFFFFFFFF;

// The main flash size in bytes: whole lock regions of whole rows, at most 4 MB.
uint32_t flash_bytes(const chip_params &params) {
  uint32_t kb = param_u32(params, "flash_kb", 256);
  if (kb == 0 || kb > 4096 || kb % 4 != 0)
    throw std::invalid_argument("samd: flash_kb must be a multiple of 4 between 4 and 4096");
  return kb * 1024u;
}

}  // namespace

samd_chip::samd_chip(const chip_params &params)
    : flash(flash_bytes(params)),
      did_(param_u32(params, "id", 0x10010300)),
      has_chip_erase_lock_((did_ & DID_SERIES_MASK) == DID_PIC32CM_JH),
      failing_row_(param_u32(params, "failing_row", NO_ROW)),
      failing_page_(param_u32(params, "failing_page", NO_ROW)),
      page_buffer_(PAGE_SIZE, 0xFF),
      nvm_op_(params) {
  if (failing_row_ != NO_ROW) failing_row_ &= ~(ROW_SIZE - 1);
  if (failing_page_ != NO_ROW) failing_page_ &= ~(PAGE_SIZE - 1);
  chip_erase_locked = param_u32(params, "chip_erase_lock", 0) != 0;
  if (chip_erase_locked && !has_chip_erase_lock_)
    throw std::invalid_argument("samd: chip_erase_lock needs a PIC32CM JH id");
  std::copy(std::begin(USER_ROW_FACTORY), std::end(USER_ROW_FACTORY), user_row.cells.begin());

  // The bus stalls reads of the cells while the NVM is busy.
  bus.map(0, flash.size(), stalling_read(nvm_op_, flash, 0),
          [this](uint32_t addr, int size, uint32_t value) { return page_buffer_write(addr, size, value); },
          "flash");
  bus.map(USER_ROW_ADDR, USER_ROW_SIZE, stalling_read(nvm_op_, user_row, USER_ROW_ADDR),
          [this](uint32_t addr, int size, uint32_t value) { return page_buffer_write(addr, size, value); },
          "user row");
  // The DSU registers answer at both addresses: the PAC's write protection of the first range
  // does not apply to accesses from an external debugger.
  for (uint32_t base : {dsu::DSU_BASE, dsu::DSU_BASE + dsu::DSU_EXT}) {
    map_register_block(
        bus, base, 0x100,
        [this](uint32_t offset, int size, uint32_t &value) { return dsu_read(offset, size, value); },
        [this](uint32_t offset, int size, uint32_t value) { return dsu_write(offset, size, value); }, "dsu");
  }
  map_register_block(
      bus, NVMCTRL_BASE, 0x100,
      [this](uint32_t offset, int size, uint32_t &value) { return nvmctrl_read(offset, size, value); },
      [this](uint32_t offset, int size, uint32_t value) { return nvmctrl_write(offset, size, value); }, "nvmctrl");

  // A set security bit leaves the debugger nothing but the DSU.
  bus.gate = [this](uint32_t addr, bool) {
    if (protected_now() && addr - DSU_BASE >= DSU_SIZE) return bus_status::fault;
    return bus_status::ok;
  };
  core.on_system_reset = [this] { reset_peripherals(); };
  reset_peripherals();
}

// ---- Errors and reset ----------------------------------------------------------------------

void samd_chip::set_error(uint16_t status_bit) {
  status_ |= status_bit;
  intflag_error_ = INTFLAG_ERROR;
}

// A system reset (nRESET, SYSRESETREQ) cuts short an NVM operation in progress, resets
// NVMCTRL, reloads the region locks from the User Row and puts the stored security bit in
// force. The DSU's own STATUSA (DONE) is kept.
void samd_chip::reset_peripherals() {
  nvm_op_.abandon();
  ctrlb_ = CTRLB_MANW;
  addr_ = 0;
  status_ = 0;
  intflag_error_ = 0;
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  lock_ = static_cast<uint16_t>(load_le(user_row.cells, USER_ROW_LOCK_OFFSET, 2));
  uint32_t bootprot = user_row.cells[0] & BOOTPROT_MASK;
  boot_protected_size_ = bootprot == BOOTPROT_MASK ? 0 : BOOTPROT_MIN_SIZE << (BOOTPROT_MASK - 1 - bootprot);
  security.apply();
}

// A power-on also resets the DSU.
void samd_chip::power_on() {
  statusa_ = 0;
  dsu_.power_on();
  chip::power_on();
}

void samd_chip::run_ends() { nvm_op_.finish_unobserved(); }

// ---- Pins and the reset extension ----------------------------------------------------------

void samd_chip::on_pins(bool nreset_high, bool swclk_high, bool) { dsu_.on_pins(nreset_high, swclk_high); }

// ---- DSU -----------------------------------------------------------------------------------

bus_status samd_chip::dsu_read(uint32_t offset, int size, uint32_t &value) {
  nvm_op_.complete_if_due();
  uint8_t celck = chip_erase_locked ? dsu::STATUSB_CELCK : 0;
  value = gather_bytes(offset, size,
                       [this, celck](uint32_t at) { return dsu_.register_byte(at, statusa_, protected_now(), did_, celck); });
  return bus_status::ok;
}

bus_status samd_chip::dsu_write(uint32_t offset, int size, uint32_t value) {
  nvm_op_.complete_if_due();
  return dsu_.register_write(offset, size, value, statusa_, [this] {
    if (nvm_op_.pending()) return bus_status::wait;
    if (chip_erase_locked) return bus_status::ok;  // discarded: DONE is never set
    // Chip erase: main flash and the security bit; the User Row stays. Cut short, it has
    // erased the rows it reached and nothing else.
    nvm_op_.start(
        CHIP_ERASE_US,
        [this] {
          flash.erase(0, flash.size());
          security.stored = security.in_force = 0;
          statusa_ |= STATUSA_DONE;
        },
        [this](uint64_t elapsed_us, uint64_t duration_us) {
          uint64_t rows = flash.size() / ROW_SIZE * elapsed_us / duration_us;
          flash.erase(0, static_cast<uint32_t>(rows) * ROW_SIZE);
        });
    return bus_status::ok;
  });
}

// ---- NVMCTRL -------------------------------------------------------------------------------

uint8_t samd_chip::nvmctrl_byte(uint32_t offset) const {
  uint32_t reg = offset & ~3u;
  uint32_t lane = offset & 3u;
  switch (reg) {
    case NVM_CTRLB: return byte_of(ctrlb_, lane);
    case NVM_PARAM: return byte_of((flash.size() / PAGE_SIZE) | (3u << 16), lane);  // NVMP, PSZ = 64 bytes
    case NVM_INTFLAG:
      return lane == 0 ? static_cast<uint8_t>((nvm_op_.pending() ? 0 : INTFLAG_READY) | intflag_error_) : 0;
    case NVM_STATUS: return byte_of(static_cast<uint32_t>(status_ | (protected_now() ? STATUS_SB : 0)), lane);
    case NVM_ADDR: return byte_of(addr_, lane);
    case NVM_LOCK: return byte_of(lock_, lane);
    default: return 0;  // CTRLA reads back 0; INTEN registers are not modelled
  }
}

bus_status samd_chip::nvmctrl_read(uint32_t offset, int size, uint32_t &value) {
  nvm_op_.complete_if_due();
  value = gather_bytes(offset, size, [this](uint32_t at) { return nvmctrl_byte(at); });
  return bus_status::ok;
}

bus_status samd_chip::nvmctrl_write(uint32_t offset, int size, uint32_t value) {
  nvm_op_.complete_if_due();
  uint32_t reg = offset & ~3u;
  // A command written while READY is low is ignored and sets PROGE, as the datasheet says. The
  // register writes are not stalled: configuration and address writes take effect (the
  // operation in progress has its address already).
  bool command = offset == NVM_CTRLA || offset == NVM_CTRLA + 1;
  if (command && nvm_op_.pending()) {
    set_error(STATUS_PROGE);
    return bus_status::ok;
  }
  if (command) {
    // CTRLA takes its key and command together; a byte write leaves the other half 0.
    execute(static_cast<uint16_t>(command_halfword(value, size, offset - NVM_CTRLA)));
    return bus_status::ok;
  }
  for (int i = 0; i < size; i++) {
    uint32_t lane = (offset & 3u) + static_cast<uint32_t>(i);
    uint32_t b = byte_of(value, static_cast<uint32_t>(i));
    switch (reg) {
      case NVM_CTRLB: ctrlb_ = merge_byte(ctrlb_, lane, b, CTRLB_WRITABLE); break;
      case NVM_ADDR: addr_ = merge_byte(addr_, lane, b, ADDR_MASK); break;
      case NVM_INTFLAG:
        if (lane == 0 && (b & INTFLAG_ERROR)) intflag_error_ = 0;
        break;
      case NVM_STATUS: status_ = static_cast<uint16_t>(status_ & ~((b << (8 * lane)) & STATUS_W1C)); break;
      default: break;  // PARAM and LOCK are read-only
    }
  }
  return bus_status::ok;
}

bool samd_chip::region_locked(uint32_t addr) const {
  uint32_t region = addr / (flash.size() / LOCK_REGIONS);
  return ((lock_ >> region) & 1u) == 0;
}

void samd_chip::execute(uint16_t ctrla) {
  if ((ctrla >> 8) != CTRLA_KEY) {
    set_error(STATUS_PROGE);  // a wrong CMDEX key: the command is not executed
    return;
  }
  uint32_t addr = addr_ * 2;
  uint8_t cmd = static_cast<uint8_t>(ctrla & 0x7F);
  bool in_flash = addr < flash.size();
  switch (cmd) {
    case CMD_ER:
      if (!in_flash) return set_error(STATUS_PROGE);
      if (write_protected(addr)) return set_error(STATUS_LOCKE);
      start_nvm_write(addr, false, ROW_ERASE_US, [this, row = addr & ~(ROW_SIZE - 1)] { flash.erase(row, ROW_SIZE); });
      return;
    case CMD_WP:
      if (!in_flash) return set_error(STATUS_PROGE);
      return write_page(addr);
    case CMD_EAR:
      if (!in_user_row(addr)) return set_error(STATUS_PROGE);
      start_nvm_write(USER_ROW_ADDR, false, ROW_ERASE_US, [this] { user_row.erase(0, USER_ROW_SIZE); });
      return;
    case CMD_WAP:
      if (!in_user_row(addr)) return set_error(STATUS_PROGE);
      return write_page(addr);
    case CMD_LR:
    case CMD_UR: {
      if (!in_flash) return set_error(STATUS_PROGE);
      // The datasheet says the boot section cannot be erased or written; whether LR and UR on
      // it are refused is not said: refused, the harsher reading (its locks stay as they are).
      if (addr < boot_protected_size_) return set_error(STATUS_LOCKE);
      uint16_t bit = static_cast<uint16_t>(1u << (addr / (flash.size() / LOCK_REGIONS)));
      bool lock = cmd == CMD_LR;
      nvm_op_.start(LOCK_CHANGE_US, [this, bit, lock] { lock_ = static_cast<uint16_t>(lock ? lock_ & ~bit : lock_ | bit); });
      return;
    }
    case CMD_PBC:
      std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
      status_ &= static_cast<uint16_t>(~STATUS_LOAD);
      return;
    case CMD_SSB:
      nvm_op_.start(PAGE_WRITE_US, [this] { security.stored = 1; });
      return;
    default:
      set_error(STATUS_PROGE);  // not a command of this controller
      return;
  }
}

// Writes the page buffer into the page that holds addr (main flash or User Row) and empties
// the buffer. The cells only lose bits: a page that was not erased keeps its zeros.
void samd_chip::write_page(uint32_t addr) {
  uint32_t page = addr & ~(PAGE_SIZE - 1);
  std::vector<uint8_t> data = page_buffer_;
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  status_ &= static_cast<uint16_t>(~STATUS_LOAD);
  if (in_user_row(page)) {
    start_nvm_write(page, true, PAGE_WRITE_US,
                    [this, page, data] { user_row.program(page - USER_ROW_ADDR, data.data(), PAGE_SIZE); });
  } else if (write_protected(page)) {
    set_error(STATUS_LOCKE);
  } else {
    start_nvm_write(page, true, PAGE_WRITE_US, [this, page, data] { flash.program(page, data.data(), PAGE_SIZE); });
  }
}

void samd_chip::start_nvm_write(uint32_t addr, bool page, uint64_t duration_us, std::function<void()> effect) {
  if (nvm_fails(addr, page)) {
    nvm_op_.start(duration_us, [this] { set_error(STATUS_NVME); });
    return;
  }
  nvm_op_.start(duration_us, std::move(effect));
}

// ---- Page buffer ---------------------------------------------------------------------------

// Writes to the flash and User Row addresses go to the page buffer, 16 or 32 bits at a time.
// With CTRLB.MANW clear, writing the last location of the page starts the page write.
bus_status samd_chip::page_buffer_write(uint32_t addr, int size, uint32_t value) {
  bus_status stored = page_buffer_store(page_buffer_, nvm_busy(), addr, size, value);
  if (stored != bus_status::ok) return stored;
  uint32_t offset = addr & (PAGE_SIZE - 1);
  page_buffer_page_ = addr & ~(PAGE_SIZE - 1);
  addr_ = (addr >> 1) & ADDR_MASK;
  status_ |= STATUS_LOAD;
  if (!(ctrlb_ & CTRLB_MANW) && offset + static_cast<uint32_t>(size) == PAGE_SIZE) write_page(page_buffer_page_);
  return bus_status::ok;
}

// ---- State kept between runs ---------------------------------------------------------------

void samd_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  state["user_row"] = user_row.cells;
  security.save(state, "security");
  // The board stays powered between runs: the DSU keeps DONE, NVMCTRL the region locks that LR
  // and UR changed since the last reset (the User Row holds the ones loaded at reset).
  state["dsu_statusa"] = {statusa_};
  state["lock.in_force"] = {byte_of(lock_, 0), byte_of(lock_, 1)};
  state["chip_erase_lock"] = {static_cast<uint8_t>(chip_erase_locked ? 1 : 0)};
}

void samd_chip::load(const chip_state &state) {
  load_cells(state, "samd: ", "flash", flash.cells, false);
  load_cells(state, "samd: ", "user_row", user_row.cells, false);
  if (state.count("security")) {
    security.load(state, "security");
    if (security.stored > 1 || security.in_force > 1) throw std::invalid_argument("samd: saved security is not 0 or 1");
  }
  auto statusa = state.find("dsu_statusa");
  if (statusa != state.end()) {
    if (statusa->second.size() != 1) throw std::invalid_argument("samd: saved dsu_statusa is not one byte");
    statusa_ = statusa->second[0] & STATUSA_DONE;
  }
  auto celck = state.find("chip_erase_lock");
  if (celck != state.end()) {
    if (celck->second.size() != 1 || celck->second[0] > 1)
      throw std::invalid_argument("samd: saved chip_erase_lock is not one byte of 0 or 1");
    if (celck->second[0] && !has_chip_erase_lock_) throw std::invalid_argument("samd: chip_erase_lock needs a PIC32CM JH id");
    chip_erase_locked = celck->second[0] != 0;
  }
  auto lock = state.find("lock.in_force");
  if (lock != state.end() && lock->second.size() != 2)
    throw std::invalid_argument("samd: saved lock.in_force is not two bytes");
  // The rest of NVMCTRL as a reset leaves it; what was in force stays as saved.
  deferred_setting<uint8_t> kept = security;
  reset_peripherals();
  security = kept;
  if (lock != state.end()) lock_ = static_cast<uint16_t>(lock->second[0] | lock->second[1] << 8);
}

namespace {
std::unique_ptr<chip> make_samd(const chip_params &params) { return std::make_unique<samd_chip>(params); }
}  // namespace

SIM_REGISTER_CHIP(samd, make_samd);

}  // namespace sim
