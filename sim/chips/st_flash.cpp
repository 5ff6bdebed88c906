#include "st_flash.h"

#include <stdexcept>
#include <utility>

namespace sim {

namespace {

constexpr uint32_t ACR = 0x00;
constexpr uint32_t KEYR = 0x08;
constexpr uint32_t OPTKEYR = 0x0C;
constexpr uint32_t SR = 0x10;
constexpr uint32_t CR = 0x14;

constexpr uint32_t FLASH_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;
constexpr uint32_t OPTION_KEY1 = 0x08192A3B;
constexpr uint32_t OPTION_KEY2 = 0x4C5D6E7F;

}  // namespace

uint32_t st_lane(uint32_t word, uint32_t offset, int size) {
  uint32_t shifted = word >> (8 * (offset & 3));
  return size == 4 ? shifted : shifted & ((1u << (8 * size)) - 1);
}

st_flash_chip::st_flash_chip(const chip_params &params, const config &cfg)
    : flash(cfg.flash_size),
      ram(cfg.ram_size, 0),
      cfg_(cfg),
      op_(params),
      firmware_sleeps_(param_u32(params, "firmware_sleeps", 0) != 0),
      option_load_error_(param_u32(params, "optverr", 0) != 0),
      option_program_fails_(param_u32(params, "option_program_fails", 0) != 0) {
  for (size_t i = 0; i < cfg_.options.size(); i++) set_factory_option(i, cfg_.options[i].initial);
  sr_ = reset_sr();
  latch_empty();

  bus.map_bytes(0x20000000, ram, true, "SRAM");
  bus.map(cfg_.regs_base, 0x400,
          [this](uint32_t addr, int size, uint32_t &value) { return read_reg(addr - cfg_.regs_base, size, value); },
          [this](uint32_t addr, int size, uint32_t value) { return write_reg(addr - cfg_.regs_base, size, value); },
          "FLASH");

  // While nRESET holds the system in reset only the core's debug registers answer. Firmware that
  // sleeps with the debug clocks off leaves the bus answering only while the core is held in
  // reset or halted. Under read-out protection the debugger may not touch the main flash.
  bus.gate = [this](uint32_t addr, bool) {
    if (core.in_reset() && addr < 0xE0000000) return bus_status::fault;
    if (firmware_sleeps_ && !core.in_reset() && !core.halted()) return bus_status::fault;
    if (in_main_flash(addr) && read_protected()) return bus_status::fault;
    if (!debugger_may_access(addr)) return bus_status::fault;
    return bus_status::ok;
  };

  core.on_system_reset = [this] { reset_controller(); };
  core.on_leave_reset = [this] { core_left_reset(); };
}

uint32_t st_flash_chip::reset_sr() const { return option_load_error_ ? SR_OPTVERR & cfg_.error_mask : 0; }

void st_flash_chip::latch_empty() { empty_ = cfg_.acr_empty_bit && flash.is_erased(0, 4); }

// The boot memory is chosen as the core leaves reset, halted at its reset vector or not: the
// vector is fetched from it.
void st_flash_chip::core_left_reset() {
  started_from_ = cfg_.acr_empty_bit && empty_ ? boot_memory::system_memory : boot_memory::main_flash;
}

bool st_flash_chip::in_main_flash(uint32_t addr) const {
  return addr < flash.size() || (addr >= FLASH_BASE && addr - FLASH_BASE < 0x01000000);
}

void st_flash_chip::set_factory_option(size_t i, uint32_t value) {
  options.stored[i] = value;
  options.in_force[i] = value;
  regs_[i] = value;
}

void st_flash_chip::map_flash(uint32_t base, uint32_t cell_offset, uint32_t length, const char *name) {
  bus.map(base, length,
          [this, base, cell_offset](uint32_t addr, int size, uint32_t &value) {
            if (op_.busy()) return bus_status::wait;  // the bus stalls until the operation ends
            value = load_le(flash.cells, addr - base + cell_offset, size);
            return bus_status::ok;
          },
          [this, base, cell_offset](uint32_t addr, int size, uint32_t value) {
            if (op_.busy()) return bus_status::wait;
            return write_cells(addr - base + cell_offset, size, value);
          },
          name);
}

void st_flash_chip::map_word(uint32_t addr, const uint32_t &value, const char *name) {
  bus.map(addr, 4,
          [&value, addr](uint32_t a, int size, uint32_t &out) {
            out = st_lane(value, a - addr, size);
            return bus_status::ok;
          },
          nullptr, name);
}

void st_flash_chip::map_dbgmcu(uint32_t addr, const uint32_t &idcode, uint32_t words) {
  dbgmcu_.assign(words - 1, 0);
  bus.map(addr, 4 * words,
          [this, &idcode, addr](uint32_t a, int size, uint32_t &value) {
            uint32_t offset = a - addr;
            value = st_lane(offset < 4 ? idcode : dbgmcu_[offset / 4 - 1], offset, size);
            return bus_status::ok;
          },
          [this, addr](uint32_t a, int size, uint32_t value) {
            uint32_t offset = a - addr;
            if (offset >= 4 && size == 4) dbgmcu_[offset / 4 - 1] = value;
            return bus_status::ok;
          },
          "DBGMCU");
}

void st_flash_chip::map_clock_control(uint32_t base, std::vector<uint32_t> reset_values) {
  clock_control_ = std::make_unique<plain_registers>(bus, base, std::move(reset_values), "RCC");
}

// A system reset leaves the option area alone: the option registers reload from the words in
// force. An operation in progress is abandoned, its cells as far as they got.
void st_flash_chip::reset_controller() {
  op_.abandon();
  if (clock_control_) clock_control_->reset();
  half_pending_ = false;
  cr_ = CR_LOCK | CR_OPTLOCK;
  sr_ = reset_sr();
  keyr_ = key_state::first;
  optkeyr_ = key_state::first;
  regs_ = options.in_force;
}

void st_flash_chip::power_on() {
  options.apply();
  latch_empty();
  chip::power_on();
}

// OBL_LAUNCH: the stored option words come into force and the chip resets, as the reset line
// would reset it; the debug port follows once the write's packet is done.
void st_flash_chip::reload_options() {
  options.apply();
  latch_empty();
  core.set_reset_line(false);
  core.set_reset_line(true);
  dp_reset_pending_ = true;
}

void st_flash_chip::dp_accessed() {
  if (!dp_reset_pending_) return;
  dp_reset_pending_ = false;
  dp.power_on_reset();
}

uint32_t st_flash_chip::flash_sr() {
  uint32_t value = sr_;
  if (busy()) value |= cfg_.busy_bits;
  if (half_pending_) value |= cfg_.half_pending_bits;
  return value;
}

bool st_wrp_area_covers(uint32_t wrp, uint32_t page, uint32_t page_mask) {
  uint32_t first = wrp & page_mask;
  uint32_t last = (wrp >> 16) & page_mask;
  return first <= last && page >= first && page <= last;
}

void st_flash_chip::raise(uint32_t errors) {
  sr_ |= errors & cfg_.error_mask;
  if ((cr_ & CR_ERRIE) && (cfg_.error_mask & SR_OPERR)) sr_ |= SR_OPERR;
}

void st_flash_chip::start(uint64_t duration_us, std::function<void()> effect) {
  op_.start(duration_us, [this, effect = std::move(effect)] {
    effect();
    cr_ &= ~(CR_STRT | CR_OPTSTRT);
    if (cr_ & CR_EOPIE) sr_ |= SR_EOP;
  });
}

bool st_flash_chip::erase_may_start(uint32_t value, uint32_t mer_bits) {
  bool per = value & CR_PER;
  bool mer = value & mer_bits;
  if (!may_start() || (value & CR_PG) || per == mer) {
    raise(SR_PGSERR);
    return false;
  }
  if (read_protected()) {
    raise(SR_WRPERR);
    return false;
  }
  return true;
}

void st_flash_chip::erase_cells(uint32_t first, uint32_t length, uint32_t page_size, uint64_t duration_us) {
  for (uint32_t offset = first; offset < first + length; offset += page_size) {
    if (write_protected(offset)) {
      raise(SR_WRPERR);
      return;
    }
  }
  cr_ |= CR_STRT;
  start(duration_us, [this, first, length] { flash.erase(first, length); });
}

void st_flash_chip::single_bank_command(uint32_t value, const single_bank &bank) {
  if (value & CR_OPTSTRT) {
    program_options(bank.option_program_us, bank.mass_erase_us);
    return;
  }
  if (!(value & CR_STRT) || !erase_may_start(value, CR_MER1)) return;

  if (value & CR_PER) {
    uint32_t page = (value >> CR_PNB_SHIFT) & bank.pnb_mask;
    if (page >= flash.size() / bank.page_size) {
      raise(SR_PGSERR);
      return;
    }
    erase_cells(page * bank.page_size, bank.page_size, bank.page_size, bank.page_erase_us);
    return;
  }
  erase_cells(0, flash.size(), bank.page_size, bank.mass_erase_us);
}

void st_flash_chip::program_options(uint64_t duration_us, uint64_t mass_erase_us) {
  if (!may_start() || (cr_ & CR_OPTLOCK)) {
    raise(SR_PGSERR | SR_OPTVERR);
    return;
  }
  st_option_words words = regs_;
  bool regression = read_protected() && (words[0] & 0xFF) == RDP_LEVEL_0;
  cr_ |= CR_OPTSTRT;
  start(duration_us + (regression ? mass_erase_us : 0), [this, words, regression] {
    if (regression) flash.erase(0, flash.size());
    if (option_program_fails_) {
      sr_ |= SR_OPTVERR & cfg_.error_mask;  // the option page failed its check: nothing stored
      return;
    }
    options.stored = words;
  });
}

int st_flash_chip::option_index(uint32_t offset) const {
  for (size_t i = 0; i < cfg_.options.size(); i++)
    if (cfg_.options[i].offset == offset) return static_cast<int>(i);
  return -1;
}

bus_status st_flash_chip::read_reg(uint32_t offset, int size, uint32_t &value) {
  uint32_t word = 0;
  uint32_t aligned = offset & ~3u;
  int option = option_index(aligned);
  if (read_model_reg(aligned, word)) {
  } else if (option >= 0) {
    word = regs_[static_cast<size_t>(option)];
  } else {
    switch (aligned) {
      case ACR: word = acr_ | (empty_ ? cfg_.acr_empty_bit : 0); break;
      case SR: word = flash_sr(); break;
      case CR: op_.complete_if_due(); word = cr_; break;
      default: word = 0; break;  // the key registers read as 0, like the reserved ones
    }
  }
  value = st_lane(word, offset, size);
  return bus_status::ok;
}

bus_status st_flash_chip::write_reg(uint32_t offset, int size, uint32_t value) {
  if (size != 4) return bus_status::fault;  // the flash interface takes word writes only
  op_.complete_if_due();
  if (write_model_reg(offset, value)) return bus_status::ok;
  int option = option_index(offset);
  if (option >= 0) {
    // The option registers take writes only with OPTLOCK clear and no operation running.
    if (!(cr_ & CR_OPTLOCK) && !op_.pending())
      regs_[static_cast<size_t>(option)] = option_write(static_cast<size_t>(option), value);
    return bus_status::ok;
  }
  switch (offset) {
    case ACR:
      acr_ = value & ~cfg_.acr_empty_bit;
      if (cfg_.acr_empty_bit) empty_ = value & cfg_.acr_empty_bit;
      break;
    case KEYR: return write_keyr(value);
    case OPTKEYR: write_optkeyr(value); break;
    case SR: sr_ &= ~(value & (cfg_.error_mask | SR_EOP)); break;
    case CR:
      if (!(cr_ & CR_LOCK)) write_cr(value);  // a locked FLASH_CR ignores writes
      break;
    default: break;
  }
  return bus_status::ok;
}

// KEY1 then KEY2 clears LOCK. Any other write locks the key register out until the next reset
// and answers with a bus error.
bus_status st_flash_chip::write_keyr(uint32_t value) {
  if (!(cr_ & CR_LOCK)) return bus_status::ok;
  if (keyr_ == key_state::first && value == FLASH_KEY1) {
    keyr_ = key_state::second;
    return bus_status::ok;
  }
  if (keyr_ == key_state::second && value == FLASH_KEY2) {
    keyr_ = key_state::first;
    cr_ &= ~CR_LOCK;
    return bus_status::ok;
  }
  keyr_ = key_state::locked_out;
  return bus_status::fault;
}

// OPTKEY1 then OPTKEY2 clears OPTLOCK, once LOCK is clear. A wrong key locks the option key
// register out until the next reset; the write itself completes.
void st_flash_chip::write_optkeyr(uint32_t value) {
  if ((cr_ & CR_LOCK) || !(cr_ & CR_OPTLOCK)) return;
  if (optkeyr_ == key_state::first && value == OPTION_KEY1) {
    optkeyr_ = key_state::second;
  } else if (optkeyr_ == key_state::second && value == OPTION_KEY2) {
    optkeyr_ = key_state::first;
    cr_ &= ~CR_OPTLOCK;
  } else {
    optkeyr_ = key_state::locked_out;
  }
}

void st_flash_chip::write_cr(uint32_t value) {
  cr_log.push_back(value);

  // LOCK and OPTLOCK are set by writing 1 and cleared only by their keys; setting LOCK sets
  // OPTLOCK too. STRT and OPTSTRT stay as they are: hardware clears them when the operation ends.
  uint32_t locks = (cr_ & CR_OPTLOCK) | (value & (CR_LOCK | CR_OPTLOCK));
  if (value & CR_LOCK) locks |= CR_OPTLOCK;
  uint32_t started = cr_ & (CR_STRT | CR_OPTSTRT);
  cr_ = (value & ~(CR_LOCK | CR_OPTLOCK | CR_STRT | CR_OPTSTRT | CR_OBL_LAUNCH)) | locks | started;

  if (!(cr_ & CR_PG)) half_pending_ = false;
  if (value & CR_OBL_LAUNCH) {
    // OBL_LAUNCH is taken only with OPTLOCK clear.
    if (!(cr_ & CR_OPTLOCK)) reload_options();
    return;
  }
  command(value);
}

bus_status st_flash_chip::double_word_write(uint32_t offset, int size, uint32_t value, uint32_t erase_bits,
                                            uint64_t program_us) {
  if (size != 4) {
    raise(SR_SIZERR);
    return bus_status::ok;
  }
  if (!(cr_ & CR_PG) || (cr_ & erase_bits) || (sr_ & cfg_.error_mask)) {
    half_pending_ = false;
    raise(SR_PGSERR);
    return bus_status::ok;
  }

  if (!half_pending_) {
    if (offset & 4) {
      raise(SR_PGAERR);  // a double word starts on an 8-byte boundary
      return bus_status::ok;
    }
    half_pending_ = true;
    half_offset_ = offset;
    half_value_ = value;
    return bus_status::ok;
  }

  half_pending_ = false;
  if (offset != half_offset_ + 4) {
    raise(SR_PGAERR);  // the second word belongs to another double word
    return bus_status::ok;
  }
  if (write_protected(half_offset_)) {
    raise(SR_WRPERR);
    return bus_status::ok;
  }
  // A double word must be erased before it is programmed, unless it is programmed to all 0.
  if (!flash.is_erased(half_offset_, 8) && (half_value_ | value) != 0) {
    raise(SR_PROGERR);
    return bus_status::ok;
  }

  start(program_us, [this, first = half_offset_, low = half_value_, high = value] {
    flash.program_le(first, 4, low);
    flash.program_le(first + 4, 4, high);
  });
  return bus_status::ok;
}

void st_flash_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  options.save(state, "options");
  if (cfg_.acr_empty_bit) state["acr.empty"] = {static_cast<uint8_t>(empty_)};
}

void st_flash_chip::load(const chip_state &state) {
  load_cells(state, "", "flash", flash.cells, false);
  if (state.count("options")) options.load(state, "options");
  regs_ = options.in_force;
  // A state without the latch is taken as after a power-on.
  if (state.count("acr.empty")) {
    const std::vector<uint8_t> &empty = saved_blob(state, "acr.empty", 1);
    if (empty[0] > 1) throw std::invalid_argument("saved acr.empty is not 0 or 1");
    empty_ = empty[0] && cfg_.acr_empty_bit;
  } else {
    latch_empty();
  }
}

}  // namespace sim
