// Driver for the Cortex-M7 SAM E70, SAM S70, SAM V70 and SAM V71. The CHIPID peripheral
// identifies the chip (its version field is the silicon revision); the flash is one bank from
// 0x00400000 behind one EEFC, programmed in two phases: 16-page erases, then 512-byte page
// writes. The one fuse section is the nine GPNVM bits (bit 0: security).
#include <cstdint>

#include "atmel_common.h"
#include "atmel_eefc.h"
#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "target.h"

namespace {

// One row of the device table: id is CHIPID CIDR with its version (bits 4:0) cleared; exid is
// CHIPID EXID (0, 1, 2: J, N, Q package); family is the name -t accepts; name is printed at
// selection; flash_size is in bytes.
struct device_t {
  uint32_t id;
  uint32_t exid;
  const char *family;
  const char *name;
  uint32_t flash_size;
};

constexpr uint32_t KB = 1024;

constexpr device_t devices[] = {
    {0xA10D0A00, 2, "same70", "SAM E70Q19", 512 * KB},  {0xA1020C00, 2, "same70", "SAM E70Q20", 1024 * KB},
    {0xA1020E00, 2, "same70", "SAM E70Q21", 2048 * KB}, {0xA10D0A00, 1, "same70", "SAM E70N19", 512 * KB},
    {0xA1020C00, 1, "same70", "SAM E70N20", 1024 * KB}, {0xA1020E00, 1, "same70", "SAM E70N21", 2048 * KB},
    {0xA10D0A00, 0, "same70", "SAM E70J19", 512 * KB},  {0xA1020C00, 0, "same70", "SAM E70J20", 1024 * KB},
    {0xA1020E00, 0, "same70", "SAM E70J21", 2048 * KB}, {0xA11D0A00, 2, "sams70", "SAM S70Q19", 512 * KB},
    {0xA1120C00, 2, "sams70", "SAM S70Q20", 1024 * KB}, {0xA1120E00, 2, "sams70", "SAM S70Q21", 2048 * KB},
    {0xA11D0A00, 1, "sams70", "SAM S70N19", 512 * KB},  {0xA1120C00, 1, "sams70", "SAM S70N20", 1024 * KB},
    {0xA1120E00, 1, "sams70", "SAM S70N21", 2048 * KB}, {0xA11D0A00, 0, "sams70", "SAM S70J19", 512 * KB},
    {0xA1120C00, 0, "sams70", "SAM S70J20", 1024 * KB}, {0xA1120E00, 0, "sams70", "SAM S70J21", 2048 * KB},
    {0xA13D0A00, 2, "samv70", "SAM V70Q19", 512 * KB},  {0xA1320C00, 2, "samv70", "SAM V70Q20", 1024 * KB},
    {0xA13D0A00, 1, "samv70", "SAM V70N19", 512 * KB},  {0xA1320C00, 1, "samv70", "SAM V70N20", 1024 * KB},
    {0xA13D0A00, 0, "samv70", "SAM V70J19", 512 * KB},  {0xA1320C00, 0, "samv70", "SAM V70J20", 1024 * KB},
    {0xA12D0A00, 2, "samv71", "SAM V71Q19", 512 * KB},  {0xA1220C00, 2, "samv71", "SAM V71Q20", 1024 * KB},
    {0xA1220E00, 2, "samv71", "SAM V71Q21", 2048 * KB}, {0xA12D0A00, 1, "samv71", "SAM V71N19", 512 * KB},
    {0xA1220C00, 1, "samv71", "SAM V71N20", 1024 * KB}, {0xA1220E00, 1, "samv71", "SAM V71N21", 2048 * KB},
    {0xA12D0A00, 0, "samv71", "SAM V71J19", 512 * KB},  {0xA1220C00, 0, "samv71", "SAM V71J20", 1024 * KB},
    {0xA1220E00, 0, "samv71", "SAM V71J21", 2048 * KB},
};

constexpr uint32_t CHIPID_CIDR = 0x400E0940;
constexpr uint32_t FLASH_ADDR = 0x00400000;
constexpr uint32_t EEFC = 0x400E0C00;
constexpr uint32_t PAGE_SIZE = 512;
constexpr uint32_t ERASE_GRANULE = 8192;  // 16 pages: one EPA, and the unit of offset and size
static_assert(ERASE_GRANULE == 16 * PAGE_SIZE, "eefc_program erases 16 pages per EPA");
constexpr int GPNVM_BITS = 9;  // the section's bits 9 to 15 are not sent

constexpr uint32_t DHCSR_DEBUGKEY = 0xA05F0000;  // key alone: halt and debug released

const char target_help[] = "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n";

target_options_t target_options;

// The core is halted with the reset vector catch set before the pin reset, so it stops at its
// reset vector.
void target_select(target_options_t *options) {
  dap_reset_link();
  dap_set_fault_note(EEFC_SECURED_NOTE);
  dap_write_word(DHCSR, DHCSR_DEBUGEN_HALT);
  dap_write_word(DEMCR, DEMCR_VC_CORERESET);
  dap_reset_target_hw(1);
  dap_reset_link();

  uint32_t cidr = 0;
  const device_t &device =
      eefc_find_device(devices, CHIPID_CIDR, [](const device_t &) { return CHIPID_CIDR_VERSION; }, cidr);
  dap_set_fault_note(nullptr);
  verbose("Target: %s (Rev %c)\n", device.name, static_cast<int>('A' + (cidr & CHIPID_CIDR_VERSION)));

  eefc_check_descriptor(EEFC, device.flash_size, PAGE_SIZE);

  target_options = *options;
  target_check_flash(&target_options, FLASH_ADDR, static_cast<int32_t>(device.flash_size), ERASE_GRANULE);
}

void target_deselect() {
  dap_write_word(DHCSR, DHCSR_DEBUGKEY);
  dap_write_word(DEMCR, 0);
  dap_reset_target_hw(1);
  target_free_options(&target_options);
}

void target_erase() {
  uint32_t eefc = EEFC;
  eefc_erase_all(&eefc, 1);
}

// Sets the security bit, in force from the next reset.
void target_lock() { eefc_set_gpnvm(EEFC, 0); }

// Erases the range in 16-page groups, then writes page by page: the pages after the image up to
// the end of its last group are left erased. FMR stays as the reset left it: the SAM3 and SAM4
// page-write erratum (six wait states) has no counterpart in the SAM E70/S70/V70/V71 silicon
// errata sheet.
void target_program() {
  eefc_program(target_options, FLASH_ADDR, PAGE_SIZE,
               {[](uint32_t) { return EEFC; }, [](uint32_t p) { return p; }});
}

void target_verify() { atmel_verify(target_options, static_cast<int32_t>(PAGE_SIZE), 1, FLASH_ADDR); }

void target_read() { atmel_read(target_options, static_cast<int32_t>(PAGE_SIZE), 1, FLASH_ADDR); }

// Section 0: the GPNVM bits, 16 bits little-endian.
int target_fuse_read(int section, uint8_t *data) {
  if (section > 0) return 0;
  uint32_t gpnvm = eefc_read_gpnvm(EEFC);
  data[0] = static_cast<uint8_t>(gpnvm);
  data[1] = static_cast<uint8_t>(gpnvm >> 8);
  return 2;
}

void target_fuse_write(int section, uint8_t *data) {
  check(section == 0, "internal: incorrect section index in target_fuse_write()");
  eefc_write_gpnvm(EEFC, static_cast<uint32_t>(data[0] | data[1] << 8), GPNVM_BITS);
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

}  // namespace

const target_ops_t target_atmel_cm7_ops = {
    .select = target_select,
    .deselect = target_deselect,
    .erase = target_erase,
    .lock = target_lock,
    .unlock = target_erase,
    .program = target_program,
    .verify = target_verify,
    .read = target_read,
    .fuse_read = target_fuse_read,
    .fuse_write = target_fuse_write,
    .enumerate = target_enumerate,
    .help = target_help,
};
