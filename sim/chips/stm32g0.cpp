#include "stm32g0.h"

#include <utility>

namespace sim {

namespace {

constexpr uint32_t KEYR = 0x08;
constexpr uint32_t OPTKEYR = 0x0C;
constexpr uint32_t SR = 0x10;
constexpr uint32_t CR = 0x14;
constexpr uint32_t ACR = 0x00;
constexpr uint32_t OPTR = 0x20;
constexpr uint32_t WRP1AR = 0x2C;
constexpr uint32_t WRP1BR = 0x30;

constexpr uint32_t FLASH_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;
constexpr uint32_t OPTION_KEY1 = 0x08192A3B;
constexpr uint32_t OPTION_KEY2 = 0x4C5D6E7F;

constexpr int CR_PNB_SHIFT = 3;
constexpr uint32_t CR_PNB_MASK = 0x7FF;  // PNB, bits 13:3

// Option bytes in the order the chip stores them, by offset from 0x1FFF7800.
constexpr uint32_t OB_OPTR = 0x00;
constexpr uint32_t OB_PCROP1ASR = 0x08;
constexpr uint32_t OB_PCROP1AER = 0x10;
constexpr uint32_t OB_WRP1AR = 0x18;
constexpr uint32_t OB_WRP1BR = 0x20;
constexpr uint32_t OB_PCROP1BSR = 0x28;
constexpr uint32_t OB_PCROP1BER = 0x30;
constexpr uint32_t OB_SECR = 0x70;
constexpr uint32_t OB_SIZE = 0x80;

// The factory OPTR with its RDP byte replaced.
constexpr uint32_t OPTR_DEFAULT = 0xDFFFE1AA;

// Value of a read of size bytes at byte offset within a word register.
uint32_t lane(uint32_t word, uint32_t offset, int size) {
  uint32_t shifted = word >> (8 * (offset & 3));
  return size == 4 ? shifted : shifted & ((1u << (8 * size)) - 1);
}

}  // namespace

stm32g0::stm32g0(const chip_params &params)
    : flash(param_u32(params, "flash_kb", 128) * 1024),
      ram(param_u32(params, "ram_kb", 36) * 1024, 0),
      option_bytes(OB_SIZE, 0xFF),
      idcode(param_u32(params, "idcode", 0x20006460)),
      flash_size_word(param_u32(params, "flash_size_word", 0xFFFF0000 | param_u32(params, "flash_kb", 128))),
      firmware_sleeps(param_u32(params, "firmware_sleeps", 0) != 0),
      op_(params) {
  set_option(OB_OPTR, (OPTR_DEFAULT & ~0xFFu) | (param_u32(params, "rdp", 0xAA) & 0xFF));
  set_option(OB_PCROP1ASR, 0x000000FF);
  set_option(OB_PCROP1AER, 0x00000000);
  set_option(OB_WRP1AR, param_u32(params, "wrp1a", 0x000000FF));
  set_option(OB_WRP1BR, param_u32(params, "wrp1b", 0x000000FF));
  set_option(OB_PCROP1BSR, 0x000000FF);
  set_option(OB_PCROP1BER, 0x00000000);
  set_option(OB_SECR, 0x00000000);

  bus.map_bytes(0x20000000, ram, true, "SRAM");
  bus.map(DBGMCU, 0x10,
          [this](uint32_t addr, int size, uint32_t &value) {
            uint32_t offset = addr - DBGMCU;
            value = lane(offset < 4 ? idcode : dbgmcu_[offset / 4 - 1], offset, size);
            return bus_status::ok;
          },
          [this](uint32_t addr, int size, uint32_t value) {
            uint32_t offset = addr - DBGMCU;
            if (offset >= 4 && size == 4) dbgmcu_[offset / 4 - 1] = value;
            return bus_status::ok;
          },
          "DBGMCU");
  bus.map(FLASH_REGS, 0x400,
          [this](uint32_t addr, int size, uint32_t &value) { return read_reg(addr - FLASH_REGS, size, value); },
          [this](uint32_t addr, int size, uint32_t value) { return write_reg(addr - FLASH_REGS, size, value); },
          "FLASH");
  // The bus stalls reads of the cells until the operation ends.
  bus.map(FLASH_BASE, flash.size(), stalling_read(op_, flash, FLASH_BASE),
          [this](uint32_t addr, int size, uint32_t value) { return write_flash(addr, size, value); }, "flash");
  // Booting from main flash, the flash also answers at address 0 (read only).
  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "boot alias");
  bus.map(FLASH_SIZE_WORD, 4,
          [this](uint32_t addr, int size, uint32_t &value) {
            value = lane(flash_size_word, addr - FLASH_SIZE_WORD, size);
            return bus_status::ok;
          },
          nullptr, "flash size");
  bus.map_bytes(OPTION_BYTES, option_bytes, false, "option bytes");

  // While nRESET holds the system in reset only the core's debug registers answer. Firmware that
  // sleeps with the debug clocks off leaves the bus answering only while the core is held in
  // reset or halted. Under read-out protection the debugger may not touch the main flash.
  bus.gate = [this](uint32_t addr, bool) {
    if (core.in_reset() && addr < 0xE0000000) return bus_status::fault;
    if (firmware_sleeps && !core.in_reset() && !core.halted()) return bus_status::fault;
    bool main_flash = addr < flash.size() || (addr >= FLASH_BASE && addr - FLASH_BASE < flash.size());
    if (read_protected() && main_flash) return bus_status::fault;
    return bus_status::ok;
  };

  core.on_system_reset = [this] { reset_controller(); };
}

void stm32g0::set_option(uint32_t offset, uint32_t value) {
  store_le(option_bytes, offset, 4, value);
  store_le(option_bytes, offset + 4, 4, ~value);
}

void stm32g0::reset_controller() {
  // A reset in the middle of an operation abandons it; the cells stay as far as it got.
  op_.abandon();
  half_pending_ = false;
  cr_ = CR_LOCK | CR_OPTLOCK;
  sr_ = 0;
  keyr_ = key_state::first;
  optkeyr_ = key_state::first;
}

uint32_t stm32g0::flash_sr() {
  bool running = busy();
  uint32_t value = sr_;
  if (running) value |= SR_BSY1 | SR_CFGBSY;
  if (half_pending_) value |= SR_CFGBSY;
  return value;
}

void stm32g0::raise(uint32_t errors) {
  sr_ |= errors;
  if (cr_ & CR_ERRIE) sr_ |= SR_OPERR;
}

// Every operation ends alike once its cells have changed: STRT clears and, with EOPIE, EOP is
// set.
void stm32g0::start(uint64_t duration_us, std::function<void()> cells) {
  op_.start(duration_us, [this, cells = std::move(cells)] {
    cells();
    cr_ &= ~CR_STRT;
    if (cr_ & CR_EOPIE) sr_ |= SR_EOP;
  });
}

bus_status stm32g0::read_reg(uint32_t offset, int size, uint32_t &value) {
  uint32_t word = 0;
  switch (offset & ~3u) {
    case ACR: word = acr_; break;
    case SR: word = flash_sr(); break;
    case CR: op_.complete_if_due(); word = cr_; break;
    case OPTR: word = optr(); break;
    case WRP1AR: word = wrp1ar(); break;
    case WRP1BR: word = wrp1br(); break;
    default: word = 0; break;  // the key registers read as 0, like the reserved ones
  }
  value = lane(word, offset, size);
  return bus_status::ok;
}

bus_status stm32g0::write_reg(uint32_t offset, int size, uint32_t value) {
  if (size != 4) return bus_status::fault;  // the flash interface takes word writes only
  op_.complete_if_due();
  switch (offset) {
    case ACR: acr_ = value; break;
    case KEYR: return write_keyr(value);
    case OPTKEYR: return write_optkeyr(value);
    case SR: sr_ &= ~(value & (SR_ERRORS | SR_EOP)); break;
    case CR:
      if (!(cr_ & CR_LOCK)) write_cr(value);  // a locked FLASH_CR ignores writes
      break;
    default: break;
  }
  return bus_status::ok;
}

// KEY1 then KEY2 clears LOCK. Any other write locks the key register out until the next reset
// and answers with a bus error.
bus_status stm32g0::write_keyr(uint32_t value) {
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
bus_status stm32g0::write_optkeyr(uint32_t value) {
  if ((cr_ & CR_LOCK) || !(cr_ & CR_OPTLOCK)) return bus_status::ok;
  if (optkeyr_ == key_state::first && value == OPTION_KEY1) {
    optkeyr_ = key_state::second;
  } else if (optkeyr_ == key_state::second && value == OPTION_KEY2) {
    optkeyr_ = key_state::first;
    cr_ &= ~CR_OPTLOCK;
  } else {
    optkeyr_ = key_state::locked_out;
  }
  return bus_status::ok;
}

void stm32g0::write_cr(uint32_t value) {
  cr_log.push_back(value);

  // LOCK and OPTLOCK are set by writing 1 and cleared only by their keys; setting LOCK sets
  // OPTLOCK too. STRT stays as it is: hardware clears it when the operation ends.
  uint32_t locks = (cr_ & CR_OPTLOCK) | (value & (CR_LOCK | CR_OPTLOCK));
  if (value & CR_LOCK) locks |= CR_OPTLOCK;
  cr_ = (value & ~(CR_LOCK | CR_OPTLOCK | CR_STRT | CR_OPTSTRT)) | locks | (cr_ & CR_STRT);

  if (!(cr_ & CR_PG)) half_pending_ = false;
  if (value & CR_STRT) start_erase(value);
  if (value & CR_OPTSTRT) raise(SR_PGSERR);  // option-byte programming is not modelled
}

bool stm32g0::page_write_protected(uint32_t page) const {
  for (uint32_t wrp : {wrp1ar(), wrp1br()}) {
    uint32_t first = wrp & 0x7F;
    uint32_t last = (wrp >> 16) & 0x7F;
    if (first <= last && page >= first && page <= last) return true;
  }
  return false;
}

void stm32g0::start_erase(uint32_t value) {
  bool per = value & CR_PER;
  bool mer = value & CR_MER1;
  if (op_.pending() || (sr_ & SR_ERRORS) || (value & CR_PG) || per == mer) {
    raise(SR_PGSERR);
    return;
  }
  if (read_protected()) {
    raise(SR_WRPERR);
    return;
  }

  if (per) {
    uint32_t page = (value >> CR_PNB_SHIFT) & CR_PNB_MASK;
    if (page >= flash.size() / PAGE_SIZE) {
      raise(SR_PGSERR);
      return;
    }
    if (page_write_protected(page)) {
      raise(SR_WRPERR);
      return;
    }
    cr_ |= CR_STRT;
    start(PAGE_ERASE_US, [this, page] { flash.erase(page * PAGE_SIZE, PAGE_SIZE); });
    return;
  }

  for (uint32_t page = 0; page < flash.size() / PAGE_SIZE; page++) {
    if (page_write_protected(page)) {
      raise(SR_WRPERR);
      return;
    }
  }
  cr_ |= CR_STRT;
  start(MASS_ERASE_US, [this] { flash.erase(0, flash.size()); });
}

// Standard programming: two word writes make one double word; the second starts it.
bus_status stm32g0::write_flash(uint32_t addr, int size, uint32_t value) {
  if (busy()) return bus_status::wait;  // the bus stalls until the operation ends

  if (size != 4) {
    raise(SR_SIZERR);
    return bus_status::ok;
  }
  if (!(cr_ & CR_PG) || (cr_ & (CR_PER | CR_MER1)) || (sr_ & SR_ERRORS)) {
    half_pending_ = false;
    raise(SR_PGSERR);
    return bus_status::ok;
  }

  if (!half_pending_) {
    if (addr & 4) {
      raise(SR_PGAERR);  // a double word starts on an 8-byte boundary
      return bus_status::ok;
    }
    half_pending_ = true;
    half_addr_ = addr;
    half_value_ = value;
    return bus_status::ok;
  }

  half_pending_ = false;
  if (addr != half_addr_ + 4) {
    raise(SR_PGAERR);  // the second word belongs to another double word
    return bus_status::ok;
  }

  uint32_t offset = half_addr_ - FLASH_BASE;
  if (page_write_protected(offset / PAGE_SIZE)) {
    raise(SR_WRPERR);
    return bus_status::ok;
  }
  // A double word must be erased before it is programmed, unless it is programmed to all 0.
  if (!flash.is_erased(offset, 8) && (half_value_ | value) != 0) {
    raise(SR_PROGERR);
    return bus_status::ok;
  }

  start(PROGRAM_US, [this, offset, low = half_value_, high = value] {
    flash.program_le(offset, 4, low);
    flash.program_le(offset + 4, 4, high);
  });
  return bus_status::ok;
}

void stm32g0::save(chip_state &state) const {
  state["flash"] = flash.cells;
  state["option_bytes"] = option_bytes;
}

void stm32g0::load(const chip_state &state) {
  auto it = state.find("flash");
  if (it != state.end() && it->second.size() == flash.cells.size()) flash.cells = it->second;
  it = state.find("option_bytes");
  if (it != state.end() && it->second.size() == option_bytes.size()) option_bytes = it->second;
}

namespace {

std::unique_ptr<chip> make_stm32g0(const chip_params &params) { return std::make_unique<stm32g0>(params); }

}  // namespace

SIM_REGISTER_CHIP(stm32g0, make_stm32g0);

}  // namespace sim
