#include "chips/gd32f4.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim {

namespace {

// FMC register offsets.
constexpr uint32_t FMC_WS = 0x00;
constexpr uint32_t FMC_KEY = 0x04;
constexpr uint32_t FMC_OBKEY = 0x08;
constexpr uint32_t FMC_STAT = 0x0C;
constexpr uint32_t FMC_CTL = 0x10;
constexpr uint32_t FMC_OBCTL0 = 0x14;
constexpr uint32_t FMC_OBCTL1 = 0x18;

constexpr uint32_t UNLOCK_KEY0 = 0x45670123;
constexpr uint32_t UNLOCK_KEY1 = 0xCDEF89AB;
constexpr uint32_t OB_KEY0 = 0x08192A3B;
constexpr uint32_t OB_KEY1 = 0x4C5D6E7F;

constexpr int CTL_SN_SHIFT = 3;
constexpr uint32_t CTL_SN_MASK = 0x1F;
constexpr int CTL_PSZ_SHIFT = 8;
constexpr uint32_t STAT_W1C = gd32f4_chip::STAT_ENDF | gd32f4_chip::STAT_ERRORS;

// The option bytes as shipped: BOR off, the watchdog and reset bits set, no write protection
// (OBCTL0 bits 27:16, OBCTL1 bits 27:16).
constexpr uint32_t OB0_FACTORY = 0x0FFF00EC;
constexpr uint32_t OB1_FACTORY = 0x0FFF0000;
constexpr uint32_t OB0_SPC_MASK = 0x0000FF00;

constexpr uint32_t BANK0_SIZE = 1024 * 1024;  // MER0 erases the first MB, MER1 the rest

// The sectors in flash order: size in KB and the sector number FMC_CTL's SN takes.
struct sector_t {
  uint32_t size_kb;
  uint32_t sn;
};
constexpr sector_t SECTORS[] = {
    {16, 0},   {16, 1},   {16, 2},   {16, 3},   {64, 4},   {128, 5},  {128, 6},
    {128, 7},  {128, 8},  {128, 9},  {128, 10}, {128, 11}, {16, 16},  {16, 17},
    {16, 18},  {16, 19},  {64, 20},  {128, 21}, {128, 22}, {128, 23}, {128, 24},
    {128, 25}, {128, 26}, {128, 27}, {256, 12}, {256, 13}, {256, 14}, {256, 15},
};

uint32_t flash_bytes(const chip_params &params) {
  uint32_t kb = param_u32(params, "flash_kb", 512);
  uint32_t end = 0;
  for (const sector_t &s : SECTORS) {
    end += s.size_kb;
    if (end == kb) return kb * 1024;
  }
  throw std::invalid_argument("gd32f4: flash_kb must end on a sector boundary, at most 3072");
}

}  // namespace

uint64_t gd32f4_chip::sector_erase_us(uint32_t size_kb) {
  switch (size_kb) {
    case 16: return 100000;
    case 64: return 300000;
    case 128: return 500000;
    default: return 1000000;
  }
}

gd32f4_chip::gd32f4_chip(const chip_params &params)
    : flash(flash_bytes(params)),
      id_(param_u32(params, "id", 0x16080413)),
      stuck_program_(param_u32(params, "stuck_program", 0) != 0),
      density_(param_u32(params, "density", (param_u32(params, "flash_kb", 512) << 16) | 192)),
      op_(params) {
  dpidr = 0x2BA01477;  // a Cortex-M4's SW-DP (DPv1)
  core.cpuid = 0x410FC241;
  ob0.stored = (OB0_FACTORY & ~OB0_SPC_MASK) | (param_u32(params, "spc", SPC_NONE) & 0xFF) << 8;
  ob1.stored = OB1_FACTORY;
  ob0.apply();
  ob1.apply();
  std::fill(flash.cells.begin(), flash.cells.end(), static_cast<uint8_t>(param_u32(params, "fill", 0xFF)));

  bus.map(DBG_ID, 4,
          [this](uint32_t addr, int size, uint32_t &value) {
            value = register_lane(id_, addr - DBG_ID, size);
            return bus_status::ok;
          },
          nullptr, "DBG_ID");
  bus.map(FMC_BASE, 0x400,
          [this](uint32_t addr, int size, uint32_t &value) {
            if (size != 4) return bus_status::fault;  // the FMC takes word accesses only
            return read_reg(addr - FMC_BASE, value);
          },
          [this](uint32_t addr, int size, uint32_t value) {
            if (size != 4) return bus_status::fault;
            return write_reg(addr - FMC_BASE, value);
          },
          "FMC");
  bus.map(FLASH_BASE, flash.size(), stalling_read(op_, flash, FLASH_BASE),
          [this](uint32_t addr, int size, uint32_t value) { return write_flash(addr, size, value); }, "flash");
  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "boot alias");
  bus.map(DENSITY, 4,
          [this](uint32_t addr, int size, uint32_t &value) {
            value = register_lane(density_, addr - DENSITY, size);
            return bus_status::ok;
          },
          nullptr, "density");
  bus.map(OPTION_BYTES, 16,
          [this](uint32_t addr, int size, uint32_t &value) {
            uint32_t offset = addr - OPTION_BYTES;
            value = 0;
            for (int i = 0; i < size; i++) value |= static_cast<uint32_t>(option_byte(offset + i)) << (8 * i);
            return bus_status::ok;
          },
          nullptr, "option bytes");

  // While nRESET holds the chip only the debug registers answer. Under security protection the
  // debugger's accesses to the flash fault.
  bus.gate = [this](uint32_t addr, bool) {
    if (core.in_reset() && addr < 0xE0000000) return bus_status::fault;
    bool main_flash = addr < flash.size() || (addr >= FLASH_BASE && addr - FLASH_BASE < flash.size());
    if (protected_now() && main_flash) return bus_status::fault;
    return bus_status::ok;
  };
  core.on_system_reset = [this] { reset_controller(); };
  reset_controller();
}

// The option bytes as stored: the user byte, SPC, and the write protection of the first bank.
uint8_t gd32f4_chip::option_byte(uint32_t offset) const {
  switch (offset) {
    case 0: return static_cast<uint8_t>(ob0.stored & 0xFC);
    case 1: return spc_stored();
    case 8: return static_cast<uint8_t>(ob0.stored >> 16);
    case 9: return static_cast<uint8_t>(ob0.stored >> 24);
    default: return 0xFF;
  }
}

// A reset (the reset line or a system reset) abandons an operation in progress, locks the
// controller and loads the option bytes: what was programmed comes in force.
void gd32f4_chip::reset_controller() {
  op_.abandon();
  rcu_.reset();
  ob0.apply();
  ob1.apply();
  ctl_ = CTL_LK;
  stat_ = 0;
  obctl0_ = ob0.in_force | OBCTL0_OB_LK;
  obctl1_ = ob1.in_force;
  key_ = key_state::first;
  obkey_ = key_state::first;
}

void gd32f4_chip::power_on() {
  reset_controller();
  chip::power_on();
}

uint32_t gd32f4_chip::fmc_stat() { return stat_ | (busy() ? STAT_BUSY : 0); }

void gd32f4_chip::start(uint64_t duration_us, std::function<void()> effect) {
  op_.start(duration_us, [this, effect = std::move(effect)] {
    effect();
    ctl_ &= ~CTL_START;
    stat_ |= STAT_ENDF;
  });
}

bus_status gd32f4_chip::read_reg(uint32_t offset, uint32_t &value) {
  op_.complete_if_due();
  switch (offset) {
    case FMC_WS: value = ws_; break;
    case FMC_STAT: value = fmc_stat(); break;
    case FMC_CTL: value = ctl_; break;
    case FMC_OBCTL0: value = obctl0_; break;
    case FMC_OBCTL1: value = obctl1_; break;
    default: value = 0; break;  // the key registers read as 0
  }
  return bus_status::ok;
}

bus_status gd32f4_chip::write_reg(uint32_t offset, uint32_t value) {
  op_.complete_if_due();
  switch (offset) {
    case FMC_WS: ws_ = value & 0xF; break;
    case FMC_KEY:
      // UNLOCK_KEY0 then UNLOCK_KEY1 clears LK. Any other write locks the controller out until
      // the next reset and answers with a bus error.
      if (!(ctl_ & CTL_LK)) break;
      if (key_ == key_state::first && value == UNLOCK_KEY0) {
        key_ = key_state::second;
      } else if (key_ == key_state::second && value == UNLOCK_KEY1) {
        key_ = key_state::first;
        ctl_ &= ~CTL_LK;
      } else {
        key_ = key_state::locked_out;
        return bus_status::fault;
      }
      break;
    case FMC_OBKEY:
      // OB_KEY0 then OB_KEY1 clears OB_LK; a wrong key locks the option bytes out until reset.
      if (!(obctl0_ & OBCTL0_OB_LK)) break;
      if (obkey_ == key_state::first && value == OB_KEY0) {
        obkey_ = key_state::second;
      } else if (obkey_ == key_state::second && value == OB_KEY1) {
        obkey_ = key_state::first;
        obctl0_ &= ~OBCTL0_OB_LK;
      } else {
        obkey_ = key_state::locked_out;
      }
      break;
    case FMC_STAT: stat_ &= ~(value & STAT_W1C); break;
    case FMC_CTL:
      if (!(ctl_ & CTL_LK)) write_ctl(value);  // a locked FMC_CTL ignores writes
      break;
    case FMC_OBCTL0:
      if (obctl0_ & OBCTL0_OB_LK) break;  // locked: ignored
      obctl0_ = value & ~OBCTL0_OB_START;
      if (value & OBCTL0_OB_START) start_option_programming();
      break;
    case FMC_OBCTL1:
      if (!(obctl0_ & OBCTL0_OB_LK)) obctl1_ = value;
      break;
    default: break;
  }
  return bus_status::ok;
}

void gd32f4_chip::write_ctl(uint32_t value) {
  ctl_log.push_back(value);
  // START stays as it is: hardware clears it when the operation ends. LK is set by writing 1.
  ctl_ = (value & ~CTL_START) | (ctl_ & CTL_START);
  if (value & CTL_START) start_erase(value);
}

void gd32f4_chip::start_erase(uint32_t value) {
  bool ser = value & CTL_SER;
  bool mer = value & (CTL_MER0 | CTL_MER1);
  if (op_.pending() || (value & CTL_PG) || ser == mer) {
    stat_ |= STAT_PGSERR;
    return;
  }
  if (protected_now()) {
    stat_ |= STAT_WPERR;
    return;
  }

  if (ser) {
    uint32_t sn = (value >> CTL_SN_SHIFT) & CTL_SN_MASK;
    uint32_t start_kb = 0;
    for (const sector_t &s : SECTORS) {
      if (s.sn == sn && (start_kb + s.size_kb) * 1024 <= flash.size()) {
        ctl_ |= CTL_START;
        start(sector_erase_us(s.size_kb), [this, start_kb, s] { flash.erase(start_kb * 1024, s.size_kb * 1024); });
        return;
      }
      start_kb += s.size_kb;
    }
    stat_ |= STAT_PGSERR;  // no such sector on this chip
    return;
  }

  uint32_t bank0 = flash.size() < BANK0_SIZE ? flash.size() : BANK0_SIZE;
  uint32_t from = (value & CTL_MER0) ? 0 : bank0;
  uint32_t to = (value & CTL_MER1) ? flash.size() : bank0;
  ctl_ |= CTL_START;
  start(MASS_ERASE_US_PER_MB * (to - from) / (1024 * 1024),
        [this, from, to] { flash.erase(from, to - from); });
}

// OB_START programs the option registers into the option bytes. Going from low protection to
// none mass-erases the flash first; high protection is for ever.
void gd32f4_chip::start_option_programming() {
  if (op_.pending()) {
    stat_ |= STAT_PGSERR;
    return;
  }
  if (spc_stored() == SPC_HIGH) {
    stat_ |= STAT_WPERR;
    return;
  }
  uint32_t new0 = obctl0_ & ~(OBCTL0_OB_LK | OBCTL0_OB_START);
  uint32_t new1 = obctl1_;
  bool erases = spc_stored() != SPC_NONE && static_cast<uint8_t>(new0 >> 8) == SPC_NONE;
  uint64_t duration = OPTION_PROGRAM_US;
  if (erases) duration += MASS_ERASE_US_PER_MB * flash.size() / (1024 * 1024);
  start(duration, [this, new0, new1, erases] {
    if (erases) flash.erase(0, flash.size());
    ob0.stored = new0;
    ob1.stored = new1;
  });
}

// Programming: with PG set, each write programs one unit of the width PSZ selects (8, 16, 32
// bits; the 64-bit width needs an external supply and takes no debugger write). A write of
// another width is refused with PGMERR; bits only clear.
//
// The user manual's programming sequence has software check BUSY before every write and says
// nothing of the bus holding a write that comes while BUSY is set. Such a write is therefore
// taken as a sequence error, the harsher reading: it is dropped and PGSERR is set.
bus_status gd32f4_chip::write_flash(uint32_t addr, int size, uint32_t value) {
  if (busy()) {
    stat_ |= STAT_PGSERR;
    return bus_status::ok;
  }

  if (!(ctl_ & CTL_PG) || (ctl_ & (CTL_SER | CTL_MER0 | CTL_MER1)) || (stat_ & STAT_ERRORS)) {
    stat_ |= STAT_PGSERR;
    return bus_status::ok;
  }
  uint32_t psz = (ctl_ >> CTL_PSZ_SHIFT) & 3;
  if (psz == 3 || size != (1 << psz)) {
    stat_ |= STAT_PGMERR;
    return bus_status::ok;
  }
  uint32_t offset = addr - FLASH_BASE;
  start(stuck_program_ ? FOREVER_US : WORD_PROGRAM_US,
        [this, offset, size, value] { flash.program_le(offset, size, value); });
  return bus_status::ok;
}

void gd32f4_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  ob0.save(state, "obctl0");
  ob1.save(state, "obctl1");
}

void gd32f4_chip::load(const chip_state &state) {
  load_cells(state, "gd32f4: ", "flash", flash.cells, true);
  ob0.load(state, "obctl0");
  ob1.load(state, "obctl1");
  // The registers show what is in force; nothing else changes, as a run is not a reset.
  obctl0_ = ob0.in_force | OBCTL0_OB_LK;
  obctl1_ = ob1.in_force;
}

namespace {
std::unique_ptr<chip> make_gd32f4(const chip_params &params) { return std::make_unique<gd32f4_chip>(params); }
}  // namespace

SIM_REGISTER_CHIP(gd32f4, make_gd32f4);

}  // namespace sim
