#include "stm32g4.h"

#include <iterator>

namespace sim {

namespace {

constexpr uint32_t CR_PNB_MASK_DUAL = 0x7F;  // PNB bits 9:3 on category 3; bit 10 reserved
constexpr uint32_t CR_PNB_MASK = 0xFF;       // PNB bits 10:3 on categories 2 and 4

constexpr st_option_reg OPTION_REGS[] = {
    {0x20, 0xFFEFF8AA},  // OPTR: DBANK (bit 22) set
    {0x24, 0x00007FFF},  // PCROP1SR
    {0x28, 0x00000000},  // PCROP1ER
    {0x2C, 0x000000FF},  // WRP1AR
    {0x30, 0x000000FF},  // WRP1BR
    {0x70, 0xFF00FF00},  // SEC1R
    {0x44, 0x00007FFF},  // PCROP2SR
    {0x48, 0x00000000},  // PCROP2ER
    {0x4C, 0x000000FF},  // WRP2AR
    {0x50, 0x000000FF},  // WRP2BR
    {0x74, 0xFF00FF00},  // SEC2R
};

// Where the option area keeps each option word (followed by its complement): bank 1's words
// from 0x1FFF7800, bank 2's from 0x1FFFF800 (RM0440, option byte organization).
constexpr uint32_t OPTION_AREA_ADDR[] = {
    0x1FFF7800, 0x1FFF7808, 0x1FFF7810, 0x1FFF7818, 0x1FFF7820, 0x1FFF7828,
    0x1FFFF808, 0x1FFFF810, 0x1FFFF818, 0x1FFFF820, 0x1FFFF828,
};
constexpr uint32_t OPTION_AREA_SIZE = 0x30;

bool category3(uint32_t idcode) { return (idcode & 0xFFF) == 0x469; }

uint32_t default_flash_kb(uint32_t idcode) { return (idcode & 0xFFF) == 0x468 ? 128 : 512; }

st_flash_chip::config g4_config(const chip_params &params) {
  uint32_t idcode = param_u32(params, "idcode", 0x10006469);
  return {
      .regs_base = stm32g4::FLASH_REGS,
      .flash_size = param_u32(params, "flash_kb", default_flash_kb(idcode)) * 1024,
      .ram_size = 128 * 1024,
      .options = OPTION_REGS,
      .error_mask = st_flash_chip::SR_ERRORS,
      .busy_bits = st_flash_chip::SR_BSY1,
      .half_pending_bits = 0,
      // RM0440 has no EMPTY bit in FLASH_ACR (section 5.7.1) and no empty check among the boot
      // modes of section 2.6: the boot follows BOOT0/nBOOT0, nBOOT1 and nSWBOOT0 alone.
      .acr_empty_bit = 0,
  };
}

// A WRPxyR area: start page in bits 6:0, end page in bits 22:16; none when start > end.
bool in_wrp_area(uint32_t wrp, uint32_t page) { return st_wrp_area_covers(wrp, page, 0x7F); }

}  // namespace

stm32g4::stm32g4(const chip_params &params)
    : st_flash_chip(params, g4_config(params)),
      idcode(param_u32(params, "idcode", 0x10006469)),
      flash_size_word(param_u32(params, "flash_size_word", 0xFFFF0000 | (flash.size() / 1024))),
      has_dbank(category3(idcode)) {
  uint32_t optr = (OPTION_REGS[OPTR].initial & ~0xFFu) | (param_u32(params, "rdp", RDP_LEVEL_0) & 0xFF);
  if (!has_dbank || param_u32(params, "dbank", 1) == 0) optr &= ~OPTR_DBANK;
  set_factory_option(OPTR, optr);
  set_factory_option(WRP1AR, param_u32(params, "wrp1a", 0x000000FF));
  set_factory_option(WRP1BR, param_u32(params, "wrp1b", 0x000000FF));
  set_factory_option(WRP2AR, param_u32(params, "wrp2a", 0x000000FF));
  set_factory_option(WRP2BR, param_u32(params, "wrp2b", 0x000000FF));

  dpidr = 0x2BA01477;  // the SW-DP of a Cortex-M4 (DPv1)
  core.cpuid = 0x410FC241;  // Cortex-M4 r0p1
  map_dbgmcu(DBGMCU, idcode, 5);  // IDCODE, CR, APB1FZR1, APB1FZR2, APB2FZR
  // RCC_CR (HSION, HSIRDY), RCC_ICSCR (HSITRIM 0x40), RCC_CFGR (SW = SWS = HSI16)
  map_clock_control(RCC_BASE, {0x00000500, 0x40000000, 0x00000005});
  map_word(FLASH_SIZE_WORD, flash_size_word, "flash size");
  // Only category 3 has bank 2's option bytes; elsewhere that address is reserved and faults.
  for (uint32_t area : {0x1FFF7800u, 0x1FFFF800u}) {
    if (area == 0x1FFFF800u && !has_dbank) continue;
    bus.map(area, OPTION_AREA_SIZE,
            [this](uint32_t addr, int size, uint32_t &value) {
              value = st_lane(read_option_area(addr & ~3u), addr & 3, size);
              return bus_status::ok;
            },
            nullptr, "option bytes");
  }

  // The flash window at 0x08000000 and its boot alias at 0: each address goes to the cell of
  // the bank mode in force; the gap before bank 2 answers with a bus fault.
  for (uint32_t base : {FLASH_BASE, 0u}) {
    bus.map(base, 0x80000,
            [this, base](uint32_t addr, int size, uint32_t &value) {
              uint32_t cell = 0;
              if (!cell_of(addr - base, cell)) return bus_status::fault;
              if (op_.busy()) return bus_status::wait;  // the bus stalls until the operation ends
              value = load_le(flash.cells, cell, size);
              return bus_status::ok;
            },
            [this, base](uint32_t addr, int size, uint32_t value) {
              uint32_t cell = 0;
              if (base != FLASH_BASE || !cell_of(addr - base, cell)) return bus_status::fault;
              if (op_.busy()) return bus_status::wait;
              return write_cells(cell, size, value);
            },
            base ? "flash" : "boot alias");
  }
}

bool stm32g4::cell_of(uint32_t offset, uint32_t &cell) const {
  uint32_t half = flash.size() / 2;
  if (dual_bank() && offset >= BANK2_BASE - FLASH_BASE) {
    uint32_t in_bank = offset - (BANK2_BASE - FLASH_BASE);
    if (in_bank >= half) return false;
    cell = half + in_bank;
    return true;
  }
  if (dual_bank() && offset >= half) return false;  // the gap after bank 1
  if (offset >= flash.size()) return false;
  cell = offset;
  return true;
}

// The option area as stored: each word followed by its complement, 0xFF where nothing is kept.
uint32_t stm32g4::read_option_area(uint32_t addr) const {
  for (size_t i = 0; i < std::size(OPTION_AREA_ADDR); i++) {
    if (addr == OPTION_AREA_ADDR[i]) return options.stored[i];
    if (addr == OPTION_AREA_ADDR[i] + 4) return ~options.stored[i];
  }
  return 0xFFFFFFFF;
}

uint32_t stm32g4::option_write(size_t i, uint32_t value) const {
  // Without a second bank mode, DBANK is reserved and reads 0 (RM0440, FLASH_OPTR: bit 22 only
  // on category 3 devices).
  if (i == OPTR && !has_dbank) value &= ~OPTR_DBANK;
  return value;
}

bool stm32g4::write_protected(uint32_t offset) const {
  uint32_t page = offset / page_size();
  if (dual_bank() && offset >= flash.size() / 2) {
    page = (offset - flash.size() / 2) / page_size();
    return in_wrp_area(options.in_force[WRP2AR], page) || in_wrp_area(options.in_force[WRP2BR], page);
  }
  return in_wrp_area(options.in_force[WRP1AR], page) || in_wrp_area(options.in_force[WRP1BR], page);
}

// PER: in dual-bank mode the page number within the bank, BKER choosing bank 2; otherwise the
// page number of the one bank.
bool stm32g4::page_erase(uint32_t value) {
  uint32_t page = 0, cell = 0;
  if (dual_bank()) {
    page = (value >> CR_PNB_SHIFT) & CR_PNB_MASK_DUAL;
    if (page >= flash.size() / 2 / page_size()) return false;
    cell = page * page_size() + ((value & CR_BKER) ? flash.size() / 2 : 0);
  } else {
    page = (value >> CR_PNB_SHIFT) & (has_dbank ? CR_PNB_MASK_DUAL : CR_PNB_MASK);
    if (page >= flash.size() / page_size()) return false;
    cell = page * page_size();
  }
  erase_cells(cell, page_size(), page_size(), PAGE_ERASE_US);
  return true;
}

void stm32g4::command(uint32_t value) {
  if (value & CR_OPTSTRT) {
    program_options(OPTION_PROGRAM_US, MASS_ERASE_US);
    return;
  }
  if (!(value & CR_STRT) || !erase_may_start(value, CR_MER1 | CR_MER2)) return;
  if (value & CR_PER) {
    if (!page_erase(value)) raise(SR_PGSERR);
    return;
  }

  // Mass erase: in dual-bank mode MER1 and MER2 each erase their bank; with one bank either
  // erases it all.
  uint32_t half = flash.size() / 2;
  uint32_t first = 0, end = flash.size();
  if (dual_bank()) {
    if (!(value & CR_MER1)) first = half;
    if (!(value & CR_MER2)) end = half;
  }
  erase_cells(first, end - first, page_size(), MASS_ERASE_US);
}

bus_status stm32g4::write_cells(uint32_t offset, int size, uint32_t value) {
  return double_word_write(offset, size, value, CR_PER | CR_MER1 | CR_MER2, PROGRAM_US);
}

namespace {

std::unique_ptr<chip> make_stm32g4(const chip_params &params) { return std::make_unique<stm32g4>(params); }

}  // namespace

SIM_REGISTER_CHIP(stm32g4, make_stm32g4);

}  // namespace sim
