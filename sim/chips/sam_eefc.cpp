#include "chips/sam_eefc.h"

#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint32_t KB = 1024;

// The system controller's peripherals around CHIPID and the EEFCs (PMC, UART, PIO, …) are not
// modelled; their registers read 0 and ignore writes, so a read of another family's CHIPID
// address lands on a register, as on the chip.
constexpr uint32_t SYSTEM_CONTROLLER = 0x400E0000;
// The window ends at 0x400E1FFF, so it contains the CHIPID and EEFC base addresses of all four
// layouts.
constexpr uint32_t SYSTEM_CONTROLLER_SIZE = 0x2000;
constexpr uint32_t CHIPID_SIZE = 8;

// CPUID of the cores: Cortex-M3 r2p0, Cortex-M4 r0p1, Cortex-M7 r1p2. DPIDR of their SW-DPs.
constexpr uint32_t CPUID_M3 = 0x412FC230;
constexpr uint32_t CPUID_M4 = 0x410FC241;
constexpr uint32_t CPUID_M7 = 0x411FC272;
constexpr uint32_t DPIDR_M3_M4 = 0x2BA01477;
constexpr uint32_t DPIDR_M7 = 0x0BD11477;

// EEFC_FMR: FRDY (interrupt enable, bit 0), FWS (bits 11:8) and FAM (bit 24) on every family;
// SCOD (bit 16) and CLOE (bit 26, set after a reset) on the SAM4, SAM G and SAM E7x.
constexpr uint32_t FMR_SAM3_WRITABLE = 0x01000F01;
constexpr uint32_t FMR_SAM4_WRITABLE = 0x05010F01;
constexpr uint32_t FMR_CLOE = 0x04000000;

// Two small sectors of 8 KB open the flash of the SAM4, SAM G and SAM E7x banks. The SAM E7x
// model lets them take a 32-page EPA (the whole 16 KB lock region 0): OpenOCD's SAM E7x driver
// erases that region so, checks FCMDE, and is in use on real boards, so the E7x controllers
// take it, whatever their datasheet's table of EPA sizes says. OpenOCD's SAM4 driver erases
// 16 pages at a time, which the SAM4 table allows everywhere.
constexpr uint32_t SMALL_SECTORS = 16 * KB;

// The families' layouts. The defaults are a SAM3X8E, a SAM3U4E, a SAM4S16C (Rev A) and a
// SAM E70Q21 (Rev A); the GPNVM count is that of one-bank and two-bank parts.
//
// The page-write erratum is in the errata sections of the SAM3X/A and SAM3U datasheets ("Flash:
// Flash programming ... the data may not be correctly written ... set the number of wait states
// at 6 (FWS = 6) during the programming"); SAM3 has no FLERR to report such a page. The SAM4
// errata carry it too, but the value there is unclear to this reader, and OpenOCD's at91sam4
// driver, used on real SAM4S boards for years, programs them with FWS = 5 and a comment naming
// the silicon bug: the SAM4 model takes 5 as enough, the harshest value that such a well-tried
// client still passes (the drivers set 6 on both families). The SAM E70/S70/V70/V71 silicon
// errata sheet has no such item, so the SAM E7x model writes at any FWS.
const sam_eefc_layout SAM3X = {.model = "sam3x", .chipid = 0x400E0940, .eefc_base = {0x400E0A00, 0x400E0C00},
                               .flash_addr = 0x00080000, .bank1_addr = 0, .page_size = 256,
                               .lock_region_size = 16 * KB, .has_epa = false, .has_flerr = false,
                               .small_sectors = 0, .small_sectors_refuse_32 = false, .fmr_reset = 0,
                               .fmr_writable = FMR_SAM3_WRITABLE, .page_write_fws = 6, .max_banks = 2,
                               .cpuid = CPUID_M3, .dpidr = DPIDR_M3_M4, .id = 0x285E0A60, .exid = 0, .banks = 2,
                               .bank_kb = 256, .gpnvm_one_bank = 3, .gpnvm_two_banks = 3};
const sam_eefc_layout SAM3U = {.model = "sam3u", .chipid = 0x400E0740, .eefc_base = {0x400E0800, 0x400E0A00},
                               .flash_addr = 0x00080000, .bank1_addr = 0x00100000, .page_size = 256,
                               .lock_region_size = 8 * KB, .has_epa = false, .has_flerr = false,
                               .small_sectors = 0, .small_sectors_refuse_32 = false, .fmr_reset = 0,
                               .fmr_writable = FMR_SAM3_WRITABLE, .page_write_fws = 6, .max_banks = 2,
                               .cpuid = CPUID_M3, .dpidr = DPIDR_M3_M4, .id = 0x28100961, .exid = 0, .banks = 2,
                               .bank_kb = 128, .gpnvm_one_bank = 3, .gpnvm_two_banks = 3};
const sam_eefc_layout SAM4 = {.model = "sam4", .chipid = 0x400E0740, .eefc_base = {0x400E0A00, 0x400E0C00},
                              .flash_addr = 0x00400000, .bank1_addr = 0, .page_size = 512,
                              .lock_region_size = 8 * KB, .has_epa = true, .has_flerr = true,
                              .small_sectors = SMALL_SECTORS, .small_sectors_refuse_32 = true,
                              .fmr_reset = FMR_CLOE, .fmr_writable = FMR_SAM4_WRITABLE, .page_write_fws = 5,
                              .max_banks = 2, .cpuid = CPUID_M4, .dpidr = DPIDR_M3_M4, .id = 0x28AC0CE0, .exid = 0,
                              .banks = 1, .bank_kb = 1024, .gpnvm_one_bank = 2, .gpnvm_two_banks = 3};
const sam_eefc_layout SAME70 = {.model = "same70", .chipid = 0x400E0940, .eefc_base = {0x400E0C00, 0},
                                .flash_addr = 0x00400000, .bank1_addr = 0, .page_size = 512,
                                .lock_region_size = 16 * KB, .has_epa = true, .has_flerr = true,
                                .small_sectors = SMALL_SECTORS, .small_sectors_refuse_32 = false,
                                .fmr_reset = FMR_CLOE, .fmr_writable = FMR_SAM4_WRITABLE, .page_write_fws = 0,
                                .max_banks = 1, .cpuid = CPUID_M7, .dpidr = DPIDR_M7, .id = 0xA1020E00, .exid = 2,
                                .banks = 1, .bank_kb = 2048, .gpnvm_one_bank = 9, .gpnvm_two_banks = 9};

// The result indexes banks_ and eefc_base, which have two entries, so a layout's max_banks must
// not exceed 2.
uint32_t bank_count_of(const sam_eefc_layout &layout, const chip_params &params) {
  uint32_t banks = param_u32(params, "banks", layout.banks);
  if (banks < 1 || banks > layout.max_banks)
    throw std::invalid_argument(std::string(layout.model) + ": banks must be 1" +
                                (layout.max_banks > 1 ? " or 2" : ""));
  return banks;
}

eefc_config bank_config(const sam_eefc_layout &layout, const chip_params &params, uint32_t b) {
  uint32_t kb = param_u32(params, "bank_kb", layout.bank_kb);
  if (kb == 0 || kb > 4096 || (kb * KB) % layout.lock_region_size != 0)
    throw std::invalid_argument(std::string(layout.model) + ": bank_kb must be whole lock regions of " +
                                std::to_string(layout.lock_region_size / KB) + " KB, at most 4096");
  eefc_config c;
  c.size = kb * KB;
  c.flash_addr = b == 0 ? layout.flash_addr : layout.bank1_addr ? layout.bank1_addr : layout.flash_addr + c.size;
  c.page_size = layout.page_size;
  c.lock_region_size = layout.lock_region_size;
  c.has_epa = layout.has_epa;
  c.has_flerr = layout.has_flerr;
  c.small_sectors = layout.small_sectors;
  c.small_sectors_refuse_32 = layout.small_sectors_refuse_32;
  c.fmr_reset = layout.fmr_reset;
  c.fmr_writable = layout.fmr_writable;
  c.page_write_fws = layout.page_write_fws;
  c.descriptor_size = param_u32(params, "descriptor_kb", kb) * KB;
  c.descriptor_page_size = param_u32(params, "descriptor_page", layout.page_size);
  c.descriptor_planes = param_u32(params, "descriptor_planes", 1);
  c.descriptor_regions = b == 1 || bank_count_of(layout, params) == 1 ? param_u32(params, "descriptor_regions", 0) : 0;
  return c;
}

}  // namespace

sam_eefc_chip::sam_eefc_chip(const sam_eefc_layout &layout, const chip_params &params)
    : layout_(layout),
      cidr_(param_u32(params, "id", layout.id)),
      exid_(param_u32(params, "exid", layout.exid)),
      bank_count_(bank_count_of(layout, params)),
      erase_pin_(param_u32(params, "erase_pin", 0) != 0) {
  dpidr = layout.dpidr;
  core.cpuid = layout.cpuid;
  gpnvm.count = param_u32(params, "gpnvm", bank_count_ == 2 ? layout.gpnvm_two_banks : layout.gpnvm_one_bank);
  if (gpnvm.count < 1 || gpnvm.count > 16)
    throw std::invalid_argument(std::string(layout.model) + ": gpnvm must be 1 to 16");

  bus.map(SYSTEM_CONTROLLER, SYSTEM_CONTROLLER_SIZE,
          [](uint32_t, int, uint32_t &value) {
            value = 0;
            return bus_status::ok;
          },
          [](uint32_t, int, uint32_t) { return bus_status::ok; }, "system controller");
  bus.map(layout.chipid, CHIPID_SIZE,
          [this](uint32_t addr, int size, uint32_t &value) {
            if (size != 4) return bus_status::fault;
            value = addr == layout_.chipid ? cidr_ : exid_;
            return bus_status::ok;
          },
          [](uint32_t, int, uint32_t) { return bus_status::ok; }, "chipid");
  for (uint32_t b = 0; b < bank_count_; b++) {
    banks_[b] = std::make_unique<eefc>(bank_config(layout, params, b), params, b == 0 ? &gpnvm : nullptr);
    banks_[b]->map(bus, layout.eefc_base[b]);
  }

  // The security bit in force closes every access of the debugger to the bus.
  bus.gate = [this](uint32_t, bool) { return secured() ? bus_status::fault : bus_status::ok; };
  core.on_system_reset = [this] { system_reset(); };
  if (param_u32(params, "secured", 0) != 0) gpnvm.bits.stored = gpnvm.bits.in_force = 1;
  apply_erase_pin();
}

// A reset ends the EEFC operations in progress and puts the GPNVM bits in force.
void sam_eefc_chip::system_reset() {
  for (uint32_t b = 0; b < bank_count_; b++) banks_[b]->reset();
  // Until this point a newly stored security bit leaves secured() false and the debugger's access
  // open; from here on the gate faults.
  gpnvm.bits.apply();
}

// The ERASE pin held high erases the flash, the lock bits and the GPNVM bits (the security bit
// with them, in force at once), and keeps the EEFCs from answering GETD.
void sam_eefc_chip::apply_erase_pin() {
  if (!erase_pin_) return;
  for (uint32_t b = 0; b < bank_count_; b++) {
    banks_[b]->erase_pin();
    banks_[b]->erase_pin_held = true;
  }
  gpnvm.bits.stored = gpnvm.bits.in_force = 0;
}

// Identification values, bank sizes and the pin level are not saved; they come from the parameters
// when the next chip is built.
void sam_eefc_chip::save(chip_state &state) const {
  for (uint32_t b = 0; b < bank_count_; b++) {
    state["flash" + std::to_string(b)] = banks_[b]->flash.cells;
    state["locks" + std::to_string(b)] = banks_[b]->locks;
  }
  gpnvm.bits.save(state, "gpnvm");
}

void sam_eefc_chip::load(const chip_state &state) {
  const std::string model = layout_.model;
  // The loop below visits only existing banks, so without this test a second saved bank would be
  // dropped silently.
  if (bank_count_ == 1 && state.count("flash1"))
    throw std::invalid_argument(model + ": saved state has two banks, the chip one");
  for (uint32_t b = 0; b < bank_count_; b++) {
    load_cells(state, model + ": ", "flash" + std::to_string(b), banks_[b]->flash.cells, false);
    load_cells(state, model + ": ", "locks" + std::to_string(b), banks_[b]->locks, false);
  }
  if (state.count("gpnvm")) gpnvm.bits.load(state, "gpnvm");
  // No bit at or above the count may be set: with a count of 2, a value of 4 gives 4 >> 2 = 1 and
  // is refused.
  if (gpnvm.bits.stored >> gpnvm.count || gpnvm.bits.in_force >> gpnvm.count)
    throw std::invalid_argument(model + ": saved gpnvm has bits the chip does not have");
  // Loading has just replaced what the constructor erased, so a held pin has to erase again.
  apply_erase_pin();
}

namespace {
std::unique_ptr<chip> make_sam3x(const chip_params &params) { return std::make_unique<sam_eefc_chip>(SAM3X, params); }
std::unique_ptr<chip> make_sam3u(const chip_params &params) { return std::make_unique<sam_eefc_chip>(SAM3U, params); }
std::unique_ptr<chip> make_sam4(const chip_params &params) { return std::make_unique<sam_eefc_chip>(SAM4, params); }
std::unique_ptr<chip> make_same70(const chip_params &params) { return std::make_unique<sam_eefc_chip>(SAME70, params); }
}  // namespace

// Each registered name equals its layout's model string, which prefixes the error messages; keep
// the two in step.
SIM_REGISTER_CHIP(sam3x, make_sam3x);
SIM_REGISTER_CHIP(sam3u, make_sam3u);
SIM_REGISTER_CHIP(sam4, make_sam4);
SIM_REGISTER_CHIP(same70, make_same70);

}  // namespace sim
