#include "chips/m480.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint32_t SYS_SIZE = 0x200;
constexpr uint32_t FMC_SIZE = 0x100;

// FMC register offsets.
constexpr uint32_t ISPCTL = 0x00;
constexpr uint32_t ISPADDR = 0x04;
constexpr uint32_t ISPDAT = 0x08;
constexpr uint32_t ISPCMD = 0x0C;
constexpr uint32_t ISPTRG = 0x10;
constexpr uint32_t REG_1C = 0x1C;
constexpr uint32_t ISPSTS = 0x40;
constexpr uint32_t MPDAT0 = 0x80;
constexpr uint32_t MPDAT3 = 0x8C;
// FMC_ISPTRG: while ISPGO is set, writes to the registers from FMC_ISPCTL up to this offset are
// ignored.
constexpr uint32_t ISP_REGISTERS_END = 0x68;

constexpr uint32_t ISPCTL_WRITABLE = 0x3F;  // ISPEN BS SPUEN APUEN CFGUEN LDUEN
constexpr uint32_t CONFIG0_LOCK = 1u << 1;  // clear: security lock

constexpr uint8_t REGLCTL_SEQUENCE[3] = {0x59, 0x16, 0x88};

uint32_t flash_bytes(const chip_params &params) {
  uint32_t kb = param_u32(params, "flash_kb", 512);
  if (kb == 0 || kb > 1024 || kb % 8 != 0)
    throw std::invalid_argument("m480: flash_kb must be a multiple of 8 between 8 and 1024");
  return kb * 1024u;
}

}  // namespace

m480_chip::m480_chip(const chip_params &params)
    : flash(flash_bytes(params)),
      worn(param_u32(params, "worn", 0) != 0),
      worn_at(param_u32(params, "worn_at", NO_ADDRESS)),
      ispff_at_reset(param_u32(params, "ispff", 0) != 0),
      stuck_program(param_u32(params, "stuck_program", 0) != 0),
      pdid_(param_u32(params, "pdid", 0x00D48410)),
      op_(params) {
  dpidr = 0x2BA01477;  // a Cortex-M4's SW-DP (DPv1)
  core.cpuid = 0x410FC241;
  for (uint32_t k = 0; k < CONFIG_WORDS; k++) {
    std::string name = "config" + std::to_string(k);
    store_le(config.cells, 4 * k, 4, param_u32(params, name.c_str(), 0xFFFFFFFF));
  }
  update_security_stored();
  security.apply();
  std::fill(flash.cells.begin(), flash.cells.end(), static_cast<uint8_t>(param_u32(params, "fill", 0xFF)));

  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "flash");
  bus.map(SYS_PDID, SYS_SIZE,
          [this](uint32_t addr, int size, uint32_t &value) {
            if (size != 4) return bus_status::fault;
            uint32_t offset = addr - SYS_PDID;
            value = offset == 0 ? pdid_ : offset == SYS_REGLCTL - SYS_PDID ? (reglctl_open_ ? 1u : 0u) : 0u;
            return bus_status::ok;
          },
          [this](uint32_t addr, int size, uint32_t value) {
            if (size != 4) return bus_status::fault;
            if (addr != SYS_REGLCTL) return bus_status::ok;
            // The three keys in a row open the protected registers; any other write closes them.
            reglctl_open_ = false;
            if ((value & 0xFF) == REGLCTL_SEQUENCE[reglctl_step_]) {
              reglctl_step_++;
            } else {
              reglctl_step_ = (value & 0xFF) == REGLCTL_SEQUENCE[0] ? 1 : 0;
            }
            if (reglctl_step_ == 3) {
              reglctl_open_ = true;
              reglctl_step_ = 0;
            }
            return bus_status::ok;
          },
          "sys");
  bus.map(FMC_BASE, FMC_SIZE,
          [this](uint32_t addr, int size, uint32_t &value) {
            if (size != 4) return bus_status::fault;
            return fmc_read(addr - FMC_BASE, value);
          },
          [this](uint32_t addr, int size, uint32_t value) {
            if (size != 4) return bus_status::fault;
            return fmc_write(addr - FMC_BASE, value);
          },
          "fmc");

  // While nRESET holds the chip only the core's debug registers answer; the security lock in
  // force keeps the debugger away from the flash (the FMC stays reachable, so that the chip can
  // be erased).
  bus.gate = [this](uint32_t addr, bool) {
    if (core.in_reset() && addr < 0xE0000000) return bus_status::fault;
    if (secured() && addr < flash.size()) return bus_status::fault;
    return bus_status::ok;
  };
  core.on_system_reset = [this] { reset_peripherals(); };
  reset_peripherals();
}

void m480_chip::update_security_stored() {
  security.stored = (config_word(0) & CONFIG0_LOCK) ? 0 : 1;
}

// A reset loads the User Configuration (the security lock comes in force), closes the
// protected registers and clears the ISP controller; a command in progress is abandoned.
void m480_chip::reset_peripherals() {
  op_.abandon();
  security.apply();
  reglctl_open_ = false;
  reglctl_step_ = 0;
  ispctl_ = ispff_at_reset ? ISPCTL_ISPFF : 0;
  ispaddr_ = 0;
  ispdat_ = 0;
  ispcmd_ = 0;
  reg_1c_ = 0;
  mpdat_ = {};
}

void m480_chip::power_on() {
  reset_peripherals();
  chip::power_on();
}

void m480_chip::fail() { ispctl_ |= ISPCTL_ISPFF; }

bool m480_chip::worn_cells(const nor_flash &cells, uint32_t offset) const {
  return worn || (&cells == &flash && worn_at != NO_ADDRESS && offset / 8 == worn_at / 8);
}

bus_status m480_chip::fmc_read(uint32_t offset, uint32_t &value) {
  bool running = op_.busy();
  switch (offset) {
    case ISPCTL: value = ispctl_; break;
    case ISPADDR: value = ispaddr_; break;
    case ISPDAT: value = ispdat_; break;
    case ISPCMD: value = ispcmd_; break;
    case ISPTRG: value = running ? 1 : 0; break;
    case REG_1C: value = reg_1c_; break;
    case ISPSTS: value = (running ? ISPSTS_ISPBUSY : 0) | (ispctl_ & ISPCTL_ISPFF ? ISPSTS_ISPFF : 0); break;
    default:
      value = offset >= MPDAT0 && offset <= MPDAT3 ? mpdat_[(offset - MPDAT0) / 4] : 0;
      break;
  }
  return bus_status::ok;
}

bus_status m480_chip::fmc_write(uint32_t offset, uint32_t value) {
  // While ISPGO is set the controller ignores writes to its ISP registers (the technical
  // reference manual, FMC_ISPTRG); the bus does not wait for the command. Whether it also
  // raises ISPFF is not said: the model does, so that a step dropped this way is reported
  // rather than lost without a trace. The multi-word data registers lie outside that range.
  if (op_.busy() && offset <= ISP_REGISTERS_END) {
    fail();
    return bus_status::ok;
  }
  switch (offset) {
    case ISPCTL:
      if (!reglctl_open_) break;  // a protected register
      ispctl_ = (value & ISPCTL_WRITABLE) | (ispctl_ & ISPCTL_ISPFF);
      if (value & ISPCTL_ISPFF) ispctl_ &= ~ISPCTL_ISPFF;  // write 1 to clear
      break;
    case ISPADDR: ispaddr_ = value; break;
    case ISPDAT: ispdat_ = value; break;
    case ISPCMD: ispcmd_ = value & 0x7F; break;
    case ISPTRG:
      if (reglctl_open_ && (value & 1)) trigger();
      break;
    case REG_1C:
      if (reglctl_open_) reg_1c_ = value & 1;
      break;
    case ISPSTS:
      if (value & ISPSTS_ISPFF) ispctl_ &= ~ISPCTL_ISPFF;
      break;
    default:
      if (offset >= MPDAT0 && offset <= MPDAT3) mpdat_[(offset - MPDAT0) / 4] = value;
      break;
  }
  return bus_status::ok;
}

// Starts the command in FMC_ISPCMD. A command the controller refuses (ISP disabled, an address
// outside the flash or misaligned, an update not enabled, an unknown code) does nothing but set
// the fail flag; FMC_ISPTRG then reads 0 at once.
void m480_chip::trigger() {
  command_log.push_back({ispcmd_, ispaddr_});
  const uint32_t addr = ispaddr_;
  const bool main_update = ispctl_ & ISPCTL_APUEN;
  const bool config_update = ispctl_ & ISPCTL_CFGUEN;
  if (!(ispctl_ & ISPCTL_ISPEN)) return fail();

  // Programming ANDs the data into the cells; a result other than the data is a program fail,
  // raised when the program ends.
  auto program_words = [this](nor_flash &cells, uint32_t offset, std::vector<uint32_t> words) {
    for (uint32_t w : words) {
      if (!worn_cells(cells, offset)) cells.program_le(offset, 4, w);
      if (load_le(cells.cells, offset, 4) != w) fail();
      offset += 4;
    }
    if (&cells == &config) update_security_stored();
  };

  const uint64_t program_us = stuck_program ? FOREVER_US : WORD_PROGRAM_US;
  switch (ispcmd_) {
    case CMD_READ:
      if (addr % 4 != 0) return fail();
      if (in_main_flash(addr, 4) && !secured()) {
        ispdat_ = load_le(flash.cells, addr, 4);
      } else if (in_config(addr)) {
        ispdat_ = config_word((addr - CONFIG_ADDR) / 4);
      } else {
        return fail();
      }
      return;
    case CMD_PROGRAM:
      if (addr % 4 != 0) return fail();
      if (in_main_flash(addr, 4) && main_update) {
        op_.start(program_us, [=, this, data = ispdat_] { program_words(flash, addr, {data}); });
      } else if (in_config(addr) && config_update) {
        op_.start(program_us, [=, this, data = ispdat_] { program_words(config, addr - CONFIG_ADDR, {data}); });
      } else {
        return fail();
      }
      return;
    case CMD_MULTI_PROGRAM:
      if (addr % 8 != 0 || !in_main_flash(addr, 8) || !main_update) return fail();
      // When the step takes its data from FMC_MPDAT0 and FMC_MPDAT1 is not said; the model takes
      // them at its end, so that data written for the next step while it runs ends up in it.
      op_.start(2 * program_us, [=, this] { program_words(flash, addr, {mpdat_[0], mpdat_[1]}); });
      return;
    case CMD_PAGE_ERASE:
      if (addr % PAGE_SIZE != 0) return fail();
      if (in_main_flash(addr, PAGE_SIZE) && main_update) {
        op_.start(PAGE_ERASE_US, [=, this] { flash.erase(addr, PAGE_SIZE); });
      } else if (addr == CONFIG_ADDR && config_update) {
        op_.start(PAGE_ERASE_US, [this] {
          config.erase(0, config.size());
          update_security_stored();
        });
      } else {
        return fail();
      }
      return;
    case CMD_BANK_ERASE:
      if ((addr != 0 && addr != flash.size() / 2) || !main_update) return fail();
      op_.start(BANK_ERASE_US, [=, this] { flash.erase(addr, flash.size() / 2); });
      return;
    case CMD_CHIP_ERASE:
      if (!main_update || reg_1c_ != 1) return fail();
      // The whole-chip erase clears the flash and the User Configuration, and releases the
      // security lock at once.
      op_.start(CHIP_ERASE_US, [this] {
        flash.erase(0, flash.size());
        config.erase(0, config.size());
        update_security_stored();
        security.apply();
      });
      return;
    default:
      return fail();
  }
}

void m480_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  state["config"] = config.cells;
  security.save(state, "security");
}

void m480_chip::load(const chip_state &state) {
  load_cells(state, "m480: ", "flash", flash.cells, true);
  load_cells(state, "m480: ", "config", config.cells, true);
  security.load(state, "security");
}

namespace {
std::unique_ptr<chip> make_m480(const chip_params &params) { return std::make_unique<m480_chip>(params); }
}  // namespace

SIM_REGISTER_CHIP(m480, make_m480);

}  // namespace sim
