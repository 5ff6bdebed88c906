#include "stm32g0.h"

#include <iterator>

namespace sim {

namespace {

constexpr uint32_t CR_PNB_MASK = 0x7FF;  // PNB, bits 13:3
constexpr uint32_t WRP_PAGE_MASK = 0x7F;  // WRP1xR start and end pages, bits 6:0 and 22:16

// The option registers from the flash interface's base, with their factory values, and where
// the option area at 0x1FFF7800 keeps each word (followed by its complement).
constexpr st_option_reg OPTION_REGS[] = {
    {0x20, 0xDFFFE1AA},  // OPTR
    {0x24, 0x000000FF},  // PCROP1ASR
    {0x28, 0x00000000},  // PCROP1AER
    {0x2C, 0x000000FF},  // WRP1AR
    {0x30, 0x000000FF},  // WRP1BR
    {0x34, 0x000000FF},  // PCROP1BSR
    {0x38, 0x00000000},  // PCROP1BER
    {0x80, 0x00000000},  // SECR
};
constexpr uint32_t OPTION_AREA_OFFSET[] = {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x70};
constexpr uint32_t OPTION_AREA_SIZE = 0x80;

st_flash_chip::config g0_config(const chip_params &params) {
  return {
      .regs_base = stm32g0::FLASH_REGS,
      .flash_size = param_u32(params, "flash_kb", 128) * 1024,
      .ram_size = param_u32(params, "ram_kb", 36) * 1024,
      .options = OPTION_REGS,
      .error_mask = st_flash_chip::SR_ERRORS,
      .busy_bits = st_flash_chip::SR_BSY1 | st_flash_chip::SR_CFGBSY,
      .half_pending_bits = st_flash_chip::SR_CFGBSY,
      // RM0444, FLASH_ACR (section 3.7.1) EMPTY, evaluated by the boot of section 2.5.
      .acr_empty_bit = 1u << 16,
  };
}

}  // namespace

stm32g0::stm32g0(const chip_params &params)
    : st_flash_chip(params, g0_config(params)),
      idcode(param_u32(params, "idcode", 0x20006460)),
      flash_size_word(param_u32(params, "flash_size_word", 0xFFFF0000 | param_u32(params, "flash_kb", 128))) {
  set_factory_option(OPTR, (OPTION_REGS[OPTR].initial & ~0xFFu) | (param_u32(params, "rdp", RDP_LEVEL_0) & 0xFF));
  set_factory_option(WRP1AR, param_u32(params, "wrp1a", 0x000000FF));
  set_factory_option(WRP1BR, param_u32(params, "wrp1b", 0x000000FF));

  map_dbgmcu(DBGMCU, idcode, 4);  // IDCODE, CR, APB_FZ1, APB_FZ2
  // RCC_CR (HSION, HSIRDY), RCC_ICSCR (HSITRIM 0x40), RCC_CFGR, RCC_PLLCFGR (PLLN = 16)
  map_clock_control(RCC_BASE, {0x00000500, 0x00004000, 0x00000000, 0x00001000});
  map_flash(FLASH_BASE, 0, flash.size(), "flash");
  // Booting from main flash, the flash also answers at address 0 (read only).
  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "boot alias");
  map_word(FLASH_SIZE_WORD, flash_size_word, "flash size");
  bus.map(OPTION_BYTES, OPTION_AREA_SIZE,
          [this](uint32_t addr, int size, uint32_t &value) { return read_option_area(addr, size, value); }, nullptr,
          "option bytes");
}

// The option area as stored: each word followed by its complement, 0xFF where nothing is kept.
bus_status stm32g0::read_option_area(uint32_t addr, int size, uint32_t &value) const {
  uint32_t offset = addr - OPTION_BYTES;
  uint32_t word = 0xFFFFFFFF;
  for (size_t i = 0; i < std::size(OPTION_AREA_OFFSET); i++) {
    if ((offset & ~3u) == OPTION_AREA_OFFSET[i]) word = options.stored[i];
    if ((offset & ~3u) == OPTION_AREA_OFFSET[i] + 4) word = ~options.stored[i];
  }
  value = st_lane(word, offset, size);
  return bus_status::ok;
}

bool stm32g0::write_protected(uint32_t offset) const {
  uint32_t page = offset / PAGE_SIZE;
  return st_wrp_area_covers(options.in_force[WRP1AR], page, WRP_PAGE_MASK) ||
         st_wrp_area_covers(options.in_force[WRP1BR], page, WRP_PAGE_MASK);
}

void stm32g0::command(uint32_t value) {
  single_bank_command(value, {PAGE_SIZE, CR_PNB_MASK, PAGE_ERASE_US, MASS_ERASE_US, OPTION_PROGRAM_US});
}

bus_status stm32g0::write_cells(uint32_t offset, int size, uint32_t value) {
  return double_word_write(offset, size, value, CR_PER | CR_MER1, PROGRAM_US);
}

namespace {

std::unique_ptr<chip> make_stm32g0(const chip_params &params) { return std::make_unique<stm32g0>(params); }

}  // namespace

SIM_REGISTER_CHIP(stm32g0, make_stm32g0);

}  // namespace sim
