#include "stm32wb55.h"

namespace sim {

namespace {

constexpr uint32_t CR_PNB_MASK = 0xFF;  // PNB, bits 10:3
constexpr uint32_t WRP_PAGE_MASK = 0xFF;  // WRP1xR start and end pages, bits 7:0 and 23:16

constexpr st_option_reg OPTION_REGS[] = {
    {0x20, 0x3DFFE1AA},  // OPTR
    {0x24, 0x000001FF},  // PCROP1ASR
    {0x28, 0x80000000},  // PCROP1AER
    {0x2C, 0x000000FF},  // WRP1AR
    {0x30, 0x000000FF},  // WRP1BR
    {0x34, 0x000001FF},  // PCROP1BSR
    {0x38, 0x00000000},  // PCROP1BER
    {0x3C, 0x00000000},  // IPCCBR
    {0x80, 0xFFFFE0F4},  // SFR: SFSA 0xF4, FSD clear
    {0x84, 0xFFFFFFFF},  // SRRVR
};

st_flash_chip::config wb_config(const chip_params &params) {
  return {
      .regs_base = stm32wb55::FLASH_REGS,
      .flash_size = param_u32(params, "flash_kb", 1024) * 1024,
      .ram_size = 192 * 1024,
      .options = OPTION_REGS,
      .error_mask = st_flash_chip::SR_ERRORS,
      .busy_bits = st_flash_chip::SR_BSY1 | st_flash_chip::SR_CFGBSY,
      .half_pending_bits = st_flash_chip::SR_CFGBSY,
      // RM0434, FLASH_ACR (section 3.10.1) EMPTY, evaluated at the boot of section 2.6 as on
      // the STM32G0.
      .acr_empty_bit = 1u << 16,
  };
}

}  // namespace

stm32wb55::stm32wb55(const chip_params &params)
    : st_flash_chip(params, wb_config(params)),
      idcode(param_u32(params, "idcode", 0x20016495)),
      flash_size_word(param_u32(params, "flash_size_word", 0xFFFF0000 | (flash.size() / 1024))) {
  set_factory_option(OPTR, (OPTION_REGS[OPTR].initial & ~0xFFu) | (param_u32(params, "rdp", RDP_LEVEL_0) & 0xFF));
  set_factory_option(WRP1AR, param_u32(params, "wrp1a", 0x000000FF));
  set_factory_option(WRP1BR, param_u32(params, "wrp1b", 0x000000FF));
  uint32_t sfr = (OPTION_REGS[SFR].initial & ~0x1FFu) | (param_u32(params, "sfsa", 0xF4) & 0xFF);
  if (param_u32(params, "fsd", 0)) sfr |= SFR_FSD;
  set_factory_option(SFR, sfr);

  // CPU1's SW-DP is a DPv2: TARGETID holds the device ID 0x495 and ST's JEP106 code.
  dpidr = 0x6BA02477;
  targetid = 0x04950041;
  core.cpuid = 0x410FC241;  // CPU1, a Cortex-M4 r0p1
  // IDCODE, CR, then CPU1's and CPU2's freeze registers up to C2APB2FZR at 0x50
  map_dbgmcu(DBGMCU, idcode, 21);
  map_clock_control(RCC_BASE, {0x00000061});  // RCC_CR: MSION, MSIRDY, MSIRANGE 4 MHz
  map_word(FLASH_SIZE_WORD, flash_size_word, "flash size");
  map_flash(FLASH_BASE, 0, flash.size(), "flash");
  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "boot alias");
}

uint32_t stm32wb55::secure_start() const {
  uint32_t sfr = options.in_force[SFR];
  if (sfr & SFR_FSD) return flash.size();
  uint32_t start = (sfr & 0xFF) * PAGE_SIZE;
  return start < flash.size() ? start : flash.size();
}

// SFR and SRRVR belong to the wireless core's secure firmware: the debugger cannot change them.
uint32_t stm32wb55::option_write(size_t i, uint32_t value) const {
  return i == SFR || i == SRRVR ? regs_[i] : value;
}

bool stm32wb55::debugger_may_access(uint32_t addr) const {
  uint32_t offset = addr >= FLASH_BASE ? addr - FLASH_BASE : addr;
  bool flash_address = addr < flash.size() || (addr >= FLASH_BASE && offset < flash.size());
  return !flash_address || offset < secure_start();
}

bool stm32wb55::write_protected(uint32_t offset) const {
  if (offset >= secure_start()) return true;
  uint32_t page = offset / PAGE_SIZE;
  return st_wrp_area_covers(options.in_force[WRP1AR], page, WRP_PAGE_MASK) ||
         st_wrp_area_covers(options.in_force[WRP1BR], page, WRP_PAGE_MASK);
}

// A page of the secure area, or a mass erase while there is one, is refused: write_protected
// covers the secure area.
void stm32wb55::command(uint32_t value) {
  single_bank_command(value, {PAGE_SIZE, CR_PNB_MASK, PAGE_ERASE_US, MASS_ERASE_US, OPTION_PROGRAM_US});
}

bus_status stm32wb55::write_cells(uint32_t offset, int size, uint32_t value) {
  return double_word_write(offset, size, value, CR_PER | CR_MER1, PROGRAM_US);
}

namespace {

std::unique_ptr<chip> make_stm32wb55(const chip_params &params) { return std::make_unique<stm32wb55>(params); }

}  // namespace

SIM_REGISTER_CHIP(stm32wb55, make_stm32wb55);

}  // namespace sim
