#include "chips/samd5x.h"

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
constexpr uint32_t NVM_INTFLAG = 0x10;
constexpr uint32_t NVM_STATUS = 0x12;
constexpr uint32_t NVM_ADDR = 0x14;
constexpr uint32_t NVM_RUNLOCK = 0x18;
constexpr uint16_t CTRLA_RESET = 0x0004;  // AUTOWS, manual write mode
constexpr uint16_t CTRLA_WRITABLE = 0xCFF4;
constexpr uint32_t ADDR_MASK = 0x00FFFFFF;
constexpr uint16_t INTFLAG_W1C = 0x07FF;
constexpr uint8_t CTRLB_KEY = 0xA5;

// CTRLA.WMODE (bits 5:4): manual, or an automatic write once a double word, a quad-word or a
// page of the buffer is full.
constexpr uint16_t WMODE_SHIFT = 4;
constexpr uint32_t WMODE_UNIT[4] = {0, 8, 16, samd5x_chip::PAGE_SIZE};

// NVMCTRL commands (CTRLB.CMD).
constexpr uint8_t CMD_EP = 0x00;
constexpr uint8_t CMD_EB = 0x01;
constexpr uint8_t CMD_WP = 0x03;
constexpr uint8_t CMD_WQW = 0x04;
constexpr uint8_t CMD_LR = 0x11;
constexpr uint8_t CMD_UR = 0x12;
constexpr uint8_t CMD_PBC = 0x15;
constexpr uint8_t CMD_SSB = 0x16;
constexpr uint8_t CMD_CELCK = 0x18;
constexpr uint8_t CMD_CEULCK = 0x19;
constexpr uint32_t NO_BLOCK = 0xFFFFFFFF;

// The User Page as shipped (its first three words): BOOTPROT 15 (no boot region), every lock
// region unlocked (word 2).
constexpr uint32_t USER_PAGE_FACTORY[3] = {0xFE9A9239, 0xAEECFF80, 0xFFFFFFFF};
constexpr uint32_t BOOTPROT_SHIFT = 26;  // User Page bits 29:26
constexpr uint32_t USER_PAGE_LOCK_OFFSET = 8;

// The main flash size in bytes: whole lock regions of whole blocks.
uint32_t flash_bytes(const chip_params &params) {
  uint32_t kb = param_u32(params, "flash_kb", 512);
  if (kb == 0 || kb > 2048 || kb % 256 != 0)
    throw std::invalid_argument("samd5x: flash_kb must be a multiple of 256 between 256 and 2048");
  return kb * 1024u;
}

}  // namespace

samd5x_chip::samd5x_chip(const chip_params &params)
    : flash(flash_bytes(params)), did_(param_u32(params, "id", 0x60060305)),
      failing_block_(param_u32(params, "failing_block", NO_BLOCK)), page_buffer_(PAGE_SIZE, 0xFF), nvm_op_(params) {
  dpidr = 0x2BA01477;  // the SW-DP of a Cortex-M4
  core.cpuid = 0x410FC241;
  for (uint32_t i = 0; i < 3; i++) store_le(user_page.cells, 4 * i, 4, USER_PAGE_FACTORY[i]);
  chip_erase_locked = param_u32(params, "chip_erase_lock", 0) != 0;

  // The bus stalls reads of the cells while the NVM is busy.
  bus.map(0, flash.size(), stalling_read(nvm_op_, flash, 0),
          [this](uint32_t addr, int size, uint32_t value) { return page_buffer_write(addr, size, value); },
          "flash");
  bus.map(USER_PAGE_ADDR, USER_PAGE_SIZE, stalling_read(nvm_op_, user_page, USER_PAGE_ADDR),
          [this](uint32_t addr, int size, uint32_t value) { return page_buffer_write(addr, size, value); },
          "user page");
  // The DSU registers answer at both addresses: the PAC's write protection of the first range
  // does not apply to accesses from an external debugger.
  for (uint32_t base : {dsu::DSU_BASE, dsu::DSU_BASE + dsu::DSU_EXT})
    map_register_block(
        bus, base, 0x100,
        [this](uint32_t offset, int size, uint32_t &value) { return dsu_read(offset, size, value); },
        [this](uint32_t offset, int size, uint32_t value) { return dsu_write(offset, size, value); }, "dsu");
  map_register_block(
      bus, NVMCTRL_BASE, 0x100,
      [this](uint32_t offset, int size, uint32_t &value) { return nvmctrl_read(offset, size, value); },
      [this](uint32_t offset, int size, uint32_t value) { return nvmctrl_write(offset, size, value); }, "nvmctrl");

  // A security bit in force leaves the debugger nothing but the DSU.
  bus.gate = [this](uint32_t addr, bool) {
    if (security.in_force && addr - dsu::DSU_BASE >= dsu::DSU_SIZE) return bus_status::fault;
    return bus_status::ok;
  };
  core.on_system_reset = [this] { reset_peripherals(); };
  reset_peripherals();
}

// ---- Reset ---------------------------------------------------------------------------------

void samd5x_chip::load_user_page_settings() {
  bootprot_ = static_cast<uint8_t>((load_le(user_page.cells, 0, 4) >> BOOTPROT_SHIFT) & 0xF);
  runlock_ = load_le(user_page.cells, USER_PAGE_LOCK_OFFSET, 4);
}

// A system reset (nRESET, SYSRESETREQ) cuts short an NVM operation in progress (a DSU chip
// erase has erased the blocks it reached, a page write or block erase takes no effect), resets
// NVMCTRL, loads BOOTPROT and the region locks from the User Page and puts the stored security
// bit in force. The DSU's own STATUSA (DONE) is kept.
void samd5x_chip::reset_peripherals() {
  nvm_op_.abandon();
  chip_erasing_ = false;
  ctrla_ = CTRLA_RESET;
  addr_ = 0;
  intflag_ = 0;
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  loaded_ = false;
  load_user_page_settings();
  security.apply();
}

// A power-on also resets the DSU and clears the chip-erase lock.
void samd5x_chip::power_on() {
  statusa_ = 0;
  chip_erase_locked = false;
  dsu_.power_on();
  chip::power_on();
}

void samd5x_chip::run_ends() { nvm_op_.finish_unobserved(); }

uint32_t samd5x_chip::boot_protected_size() const { return (15u - bootprot_) * BLOCK_SIZE; }

void samd5x_chip::on_pins(bool nreset_high, bool swclk_high, bool) { dsu_.on_pins(nreset_high, swclk_high); }

// ---- DSU -----------------------------------------------------------------------------------

bus_status samd5x_chip::dsu_read(uint32_t offset, int size, uint32_t &value) {
  nvm_op_.complete_if_due();
  uint8_t celck = chip_erase_locked ? dsu::STATUSB_CELCK : 0;
  value = gather_bytes(offset, size, [this, celck](uint32_t at) {
    return dsu_.register_byte(at, statusa_, security.in_force != 0, did_, celck);
  });
  return bus_status::ok;
}

bus_status samd5x_chip::dsu_write(uint32_t offset, int size, uint32_t value) {
  nvm_op_.complete_if_due();
  return dsu_.register_write(offset, size, value, statusa_, [this] {
    if (nvm_op_.pending()) return bus_status::wait;
    if (chip_erase_locked) return bus_status::ok;  // discarded: DONE is never set
    // Chip erase: the main flash and the security bit; the User Page stays.
    chip_erasing_ = true;
    nvm_op_.start(
        CHIP_ERASE_US_PER_KB * (flash.size() / 1024),
        [this] {
          chip_erasing_ = false;
          chip_erases_++;
          flash.erase(0, flash.size());
          security.stored = 0;
          security.apply();
          statusa_ |= dsu::STATUSA_DONE;
        },
        [this](uint64_t elapsed_us, uint64_t duration_us) {
          uint64_t blocks = flash.size() / BLOCK_SIZE * elapsed_us / duration_us;
          flash.erase(0, static_cast<uint32_t>(blocks) * BLOCK_SIZE);
        });
    return bus_status::ok;
  });
}

// ---- NVMCTRL -------------------------------------------------------------------------------

uint8_t samd5x_chip::nvmctrl_byte(uint32_t offset) const {
  uint32_t reg = offset & ~1u;
  uint32_t lane = offset & 1u;
  switch (reg) {
    case NVM_CTRLA: return byte_of(ctrla_, lane);
    case NVM_PARAM: return byte_of((flash.size() / PAGE_SIZE) | (6u << 16), lane);  // NVMP, PSZ = 512 bytes
    case NVM_PARAM + 2: return byte_of(6u, lane);
    case NVM_INTFLAG: return byte_of(intflag_, lane);
    case NVM_STATUS: {
      uint32_t status = (nvm_op_.pending() ? 0 : STATUS_READY) | (loaded_ ? STATUS_LOAD : 0) |
                        static_cast<uint32_t>(bootprot_) << 8;
      return byte_of(status, lane);
    }
    case NVM_ADDR: return byte_of(addr_, lane);
    case NVM_ADDR + 2: return byte_of(addr_ >> 16, lane);
    case NVM_RUNLOCK: return byte_of(runlock_, lane);
    case NVM_RUNLOCK + 2: return byte_of(runlock_ >> 16, lane);
    default: return 0;  // CTRLB reads back 0; the interrupt and SmartEEPROM registers are not modelled
  }
}

bus_status samd5x_chip::nvmctrl_read(uint32_t offset, int size, uint32_t &value) {
  nvm_op_.complete_if_due();
  value = gather_bytes(offset, size, [this](uint32_t at) { return nvmctrl_byte(at); });
  return bus_status::ok;
}

bus_status samd5x_chip::nvmctrl_write(uint32_t offset, int size, uint32_t value) {
  nvm_op_.complete_if_due();
  // A command written while READY is low is ignored and sets PROGE; configuration and address
  // writes stall until the operation ends.
  bool command = offset == NVM_CTRLB || offset == NVM_CTRLB + 1;
  if (command && nvm_op_.pending()) {
    intflag_ |= INTFLAG_PROGE;
    return bus_status::ok;
  }
  if ((offset & ~3u) == NVM_ADDR && nvm_op_.pending()) return bus_status::wait;
  if ((offset & ~1u) == NVM_CTRLA && nvm_op_.pending()) return bus_status::wait;
  if (command) {
    // CTRLB takes its key and command together; a byte write leaves the other half 0.
    execute(static_cast<uint16_t>(command_halfword(value, size, offset - NVM_CTRLB)));
    return bus_status::ok;
  }
  for (int i = 0; i < size; i++) {
    uint32_t at = offset + static_cast<uint32_t>(i);
    uint32_t b = byte_of(value, static_cast<uint32_t>(i));
    if ((at & ~1u) == NVM_CTRLA) {
      ctrla_ = static_cast<uint16_t>(merge_byte(ctrla_, at & 1u, b, CTRLA_WRITABLE));
    } else if ((at & ~1u) == NVM_INTFLAG) {
      intflag_ = static_cast<uint16_t>(intflag_ & ~((b << (8 * (at & 1u))) & INTFLAG_W1C));
    } else if ((at & ~3u) == NVM_ADDR) {
      addr_ = merge_byte(addr_, at & 3u, b, ADDR_MASK);
    }
    // PARAM, STATUS and RUNLOCK are read-only
  }
  return bus_status::ok;
}

bool samd5x_chip::write_protected(uint32_t addr) const {
  if (addr < boot_protected_size()) return true;
  uint32_t region = addr / (flash.size() / LOCK_REGIONS);
  return ((runlock_ >> region) & 1u) == 0;
}

void samd5x_chip::execute(uint16_t ctrlb) {
  if ((ctrlb >> 8) != CTRLB_KEY) {
    intflag_ |= INTFLAG_PROGE;  // a wrong CMDEX key: the command is not executed
    return;
  }
  uint32_t addr = addr_;
  uint8_t cmd = static_cast<uint8_t>(ctrlb & 0x7F);
  bool needs_address = cmd == CMD_EP || cmd == CMD_EB || cmd == CMD_WP || cmd == CMD_WQW || cmd == CMD_LR ||
                       cmd == CMD_UR;
  if (needs_address && !in_flash(addr) && !in_user_page(addr)) {
    intflag_ |= INTFLAG_ADDRE;
    return;
  }
  auto done = [this] { intflag_ |= INTFLAG_DONE; };
  switch (cmd) {
    case CMD_EP:  // pages are erased one by one only in the User Page
      if (!in_user_page(addr)) break;
      start_nvm_write(addr, BLOCK_ERASE_US, [this, done] {
        user_page.erase(0, USER_PAGE_SIZE);
        done();
      });
      return;
    case CMD_EB:
      if (!in_flash(addr)) break;
      if (write_protected(addr)) {
        intflag_ |= INTFLAG_LOCKE;
        return;
      }
      start_nvm_write(addr, BLOCK_ERASE_US, [this, done, block = addr & ~(BLOCK_SIZE - 1)] {
        flash.erase(block, BLOCK_SIZE);
        done();
      });
      return;
    case CMD_WP:  // the User Page takes quad-words only
      if (!in_flash(addr)) break;
      return write_from_buffer(addr & ~(PAGE_SIZE - 1), PAGE_SIZE, PAGE_WRITE_US);
    case CMD_WQW:
      return write_from_buffer(addr & ~(QUAD_WORD_SIZE - 1), QUAD_WORD_SIZE, QUAD_WORD_WRITE_US);
    case CMD_LR:
    case CMD_UR: {
      if (!in_flash(addr)) break;
      uint32_t bit = 1u << (addr / (flash.size() / LOCK_REGIONS));
      bool lock = cmd == CMD_LR;
      nvm_op_.start(0, [this, bit, lock, done] {
        runlock_ = lock ? runlock_ & ~bit : runlock_ | bit;
        done();
      });
      return;
    }
    case CMD_PBC:
      std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
      loaded_ = false;
      intflag_ |= INTFLAG_DONE;
      return;
    case CMD_SSB:
      nvm_op_.start(PAGE_WRITE_US, [this, done] {
        security.stored = 1;
        done();
      });
      return;
    case CMD_CELCK:
    case CMD_CEULCK:
      chip_erase_locked = cmd == CMD_CELCK;
      done();
      return;
    default:
      break;
  }
  intflag_ |= INTFLAG_PROGE;  // not a command of this controller, or not at this address
}

// Writes length bytes of the page buffer (those that belong to addr) into the cells at addr
// and resets them in the buffer. The cells only lose bits: what was not erased keeps its zeros.
void samd5x_chip::write_from_buffer(uint32_t addr, uint32_t length, uint64_t duration_us) {
  uint32_t at = addr & (PAGE_SIZE - 1);
  std::vector<uint8_t> data(page_buffer_.begin() + at, page_buffer_.begin() + at + length);
  std::fill(page_buffer_.begin() + at, page_buffer_.begin() + at + length, 0xFF);
  if (std::all_of(page_buffer_.begin(), page_buffer_.end(), [](uint8_t b) { return b == 0xFF; })) loaded_ = false;
  if (in_flash(addr) && write_protected(addr)) {
    intflag_ |= INTFLAG_LOCKE;
    return;
  }
  nor_flash &cells = in_flash(addr) ? flash : user_page;
  uint32_t offset = in_flash(addr) ? addr : addr - USER_PAGE_ADDR;
  start_nvm_write(addr, duration_us, [this, &cells, offset, data] {
    cells.program(offset, data.data(), static_cast<uint32_t>(data.size()));
    intflag_ |= INTFLAG_DONE;
  });
}

bool samd5x_chip::fails(uint32_t addr) const {
  if (failing_block_ == NO_BLOCK) return false;
  if (in_user_page(addr)) return in_user_page(failing_block_);
  return in_flash(failing_block_) && (addr & ~(BLOCK_SIZE - 1)) == (failing_block_ & ~(BLOCK_SIZE - 1));
}

void samd5x_chip::start_nvm_write(uint32_t addr, uint64_t duration_us, std::function<void()> effect) {
  if (fails(addr)) {
    nvm_op_.start(duration_us, [this] { intflag_ |= INTFLAG_NVME | INTFLAG_DONE; });
    return;
  }
  nvm_op_.start(duration_us, std::move(effect));
}

// ---- Page buffer ---------------------------------------------------------------------------

// Writes to the flash and User Page addresses go to the page buffer, 16 or 32 bits at a time,
// and set ADDR. In an automatic write mode, completing a unit of the buffer writes it.
bus_status samd5x_chip::page_buffer_write(uint32_t addr, int size, uint32_t value) {
  bus_status stored = page_buffer_store(page_buffer_, nvm_busy(), addr, size, value);
  if (stored != bus_status::ok) return stored;
  uint32_t offset = addr & (PAGE_SIZE - 1);
  addr_ = addr & ADDR_MASK;
  loaded_ = true;
  uint32_t unit = WMODE_UNIT[(ctrla_ >> WMODE_SHIFT) & 3u];
  if (unit && (offset + static_cast<uint32_t>(size)) % unit == 0) {
    uint32_t start = (addr & ~(unit - 1));
    write_from_buffer(start, unit, unit == PAGE_SIZE ? PAGE_WRITE_US : QUAD_WORD_WRITE_US);
  }
  return bus_status::ok;
}

// ---- State kept between runs ---------------------------------------------------------------

void samd5x_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  state["user_page"] = user_page.cells;
  security.save(state, "security");
  // The board stays powered between runs: the chip-erase lock stays.
  state["chip_erase_lock"] = {static_cast<uint8_t>(chip_erase_locked ? 1 : 0)};
}

void samd5x_chip::load(const chip_state &state) {
  load_cells(state, "samd5x: ", "flash", flash.cells, true);
  load_cells(state, "samd5x: ", "user_page", user_page.cells, true);
  security.load(state, "security");
  auto celck = state.find("chip_erase_lock");
  if (celck != state.end()) {
    if (celck->second.size() != 1 || celck->second[0] > 1)
      throw std::invalid_argument("samd5x: saved chip_erase_lock is not one byte of 0 or 1");
    chip_erase_locked = celck->second[0] != 0;
  }
  // What a reset loads from the User Page; every run starts with a reset anyway.
  load_user_page_settings();
}

namespace {
std::unique_ptr<chip> make_samd5x(const chip_params &params) { return std::make_unique<samd5x_chip>(params); }
}  // namespace

SIM_REGISTER_CHIP(samd5x, make_samd5x);

}  // namespace sim
