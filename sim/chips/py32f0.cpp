#include "py32f0.h"

namespace sim {

namespace {

constexpr st_option_reg OPTION_REGS[] = {
    {0x20, 0x0000F0AA},  // OPTR
    {0x24, 0x0000FFE0},  // SDKR
    {0x28, 0x0000FFFF},  // BTCR
    {0x2C, 0x0000FFFF},  // WRPR
};

uint32_t default_flash_kb(uint32_t idcode) { return idcode == 0x20220064 ? 24 : 20; }

st_flash_chip::config py32_config(const chip_params &params) {
  uint32_t idcode = param_u32(params, "idcode", 0x60001000);
  return {
      .regs_base = py32f0::FLASH_REGS,
      .flash_size = param_u32(params, "flash_kb", default_flash_kb(idcode)) * 1024,
      .ram_size = 3 * 1024,
      .options = OPTION_REGS,
      .error_mask = py32f0::SR_ERRORS,
      .busy_bits = st_flash_chip::SR_BSY1,
      .half_pending_bits = 0,
      // The PY32F002A/B reference manuals give FLASH_ACR only LATENCY and their boot
      // configuration (BOOT0 and nBOOT1) no empty check: no EMPTY latch.
      .acr_empty_bit = 0,
  };
}

}  // namespace

py32f0::py32f0(const chip_params &params)
    : st_flash_chip(params, py32_config(params)), idcode(param_u32(params, "idcode", 0x60001000)) {
  set_factory_option(OPTR, (OPTION_REGS[OPTR].initial & ~0xFFu) | (param_u32(params, "rdp", RDP_LEVEL_0) & 0xFF));
  set_factory_option(WRPR, param_u32(params, "wrpr", 0xFFFF) & 0xFFFF);
  clear_buffer();

  map_dbgmcu(DBGMCU, idcode, 4);  // IDCODE, CR, APB_FZ1, APB_FZ2
  map_flash(FLASH_BASE, 0, flash.size(), "flash");
  bus.map(0, flash.size(), stalling_read(op_, flash, 0), nullptr, "boot alias");
  // The stored option words: each value in the low half, its complement in the high half.
  bus.map(OPTION_AREA, 0x10,
          [this](uint32_t addr, int size, uint32_t &value) {
            uint32_t offset = addr - OPTION_AREA;
            uint32_t stored = options.stored[offset / 4] & 0xFFFF;
            value = st_lane(stored | (~stored << 16), offset, size);
            return bus_status::ok;
          },
          nullptr, "option bytes");
}

void py32f0::clear_buffer() {
  buffer_.fill(0xFFFFFFFF);
  buffer_used_ = false;
}

// The option registers keep 16 bits.
uint32_t py32f0::option_write(size_t, uint32_t value) const { return value & 0xFFFF; }

bool py32f0::write_protected(uint32_t offset) const {
  return !(options.in_force[WRPR] & (1u << (offset / SECTOR_SIZE)));
}

bool py32f0::read_model_reg(uint32_t offset, uint32_t &word) {
  if (offset != TRIGGER) return false;
  word = 0;
  return true;
}

// The trigger word starts the option programming that OPTSTRT armed.
bool py32f0::write_model_reg(uint32_t offset, uint32_t) {
  if (offset != TRIGGER) return false;
  if (cr_ & CR_OPTSTRT && !op_.pending()) {
    cr_ &= ~CR_OPTSTRT;
    program_options(OPTION_PROGRAM_US, MASS_ERASE_US);
  }
  return true;
}

// OPTSTRT only arms the option programming; PER and MER wait for their write into the flash;
// clearing PG drops the page buffer.
void py32f0::command(uint32_t value) {
  if (value & CR_OPTSTRT) cr_ |= CR_OPTSTRT;
  if (!(cr_ & CR_PG)) clear_buffer();
}

bus_status py32f0::write_cells(uint32_t offset, int size, uint32_t value) {
  if (size != 4) return bus_status::fault;  // the flash takes word writes only
  bool per = cr_ & CR_PER, mer = cr_ & CR_MER1, pg = cr_ & CR_PG;
  if (per + mer + pg != 1 || !may_start()) return bus_status::ok;  // the write is dropped

  if (per || mer) {
    uint32_t first = per ? offset & ~(PAGE_SIZE - 1) : 0;
    uint32_t length = per ? PAGE_SIZE : flash.size();
    for (uint32_t o = first; o < first + length; o += SECTOR_SIZE) {
      if (write_protected(o)) {
        raise(SR_WRPERR);
        return bus_status::ok;
      }
    }
    start(per ? PAGE_ERASE_US : MASS_ERASE_US, [this, first, length] { flash.erase(first, length); });
    return bus_status::ok;
  }

  // PG: the word goes into the page buffer; a word of another page starts the buffer anew. The
  // page's last word, written with PGSTRT set, starts the programming of the page.
  uint32_t page = offset & ~(PAGE_SIZE - 1);
  if (!buffer_used_ || page != buffer_page_) {
    clear_buffer();
    buffer_page_ = page;
    buffer_used_ = true;
  }
  buffer_[(offset % PAGE_SIZE) / 4] = value;
  if (offset % PAGE_SIZE != PAGE_SIZE - 4 || !(cr_ & CR_PGSTRT)) return bus_status::ok;

  if (write_protected(page)) {
    raise(SR_WRPERR);
    clear_buffer();
    return bus_status::ok;
  }
  std::array<uint32_t, PAGE_SIZE / 4> words = buffer_;
  clear_buffer();
  start(PAGE_PROGRAM_US, [this, page, words] {
    for (uint32_t i = 0; i < words.size(); i++) flash.program_le(page + 4 * i, 4, words[i]);
    cr_ &= ~CR_PGSTRT;
  });
  return bus_status::ok;
}

namespace {

std::unique_ptr<chip> make_py32f0(const chip_params &params) { return std::make_unique<py32f0>(params); }

}  // namespace

SIM_REGISTER_CHIP(py32f0, make_py32f0);

}  // namespace sim
