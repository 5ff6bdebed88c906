// Driver for the Cortex-M4 SAM G51/G53/G54/G55 and SAM4S, SAM4SA, SAM4SD, SAM4E and SAM4N. The
// CHIPID peripheral identifies the chip; the flash is one or two equal banks from 0x00400000,
// each run by its own EEFC, programmed in two phases: 16-page erases, then 512-byte page writes.
// Fuse section 0 is the GPNVM bits (bit 0: security), section 1 the lock bits of the 8 KB regions.
#include <cstdint>
#include <string_view>

#include "atmel_common.h"
#include "atmel_eefc.h"
#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "target.h"

namespace {

// One row of the device table: id is CHIPID CIDR and exid CHIPID EXID; family is the name -t
// accepts; name is printed at selection (with the silicon revision, where the family's CIDR
// VERSION field is that alone); bank_count banks of bank_size bytes each. EXID is compared
// whole, CIDR outside the VERSION field where the family's VERSION is the revision alone (see
// REVISION_FAMILIES), else whole.
struct device_t {
  uint32_t id;
  uint32_t exid;
  const char *family;
  const char *name;
  int32_t bank_count;
  uint32_t bank_size;
};

constexpr uint32_t KB = 1024;

constexpr device_t devices[] = {
    {0x243B09E0, 0, "samg51", "SAM G51G18", 1, 256 * KB},
    {0x243B09E8, 0, "samg51", "SAM G51N18", 1, 256 * KB},
    {0x247E0AE0, 0, "samg53", "SAM G53G19 (Rev A)", 1, 512 * KB},
    {0x247E0AE1, 0, "samg53", "SAM G53G19 (Rev B)", 1, 512 * KB},
    {0x247E0AE8, 0, "samg53", "SAM G53N19 (Rev A)", 1, 512 * KB},
    {0x247E0AE9, 0, "samg53", "SAM G53N19 (Rev B)", 1, 512 * KB},
    {0x247E0AE2, 0, "samg54", "SAM G54G19 (Rev A)", 1, 512 * KB},
    {0x247E0AE3, 0, "samg54", "SAM G54G19 (Rev B)", 1, 512 * KB},
    {0x247E0AE6, 0, "samg54", "SAM G54J19 (Rev A)", 1, 512 * KB},
    {0x247E0AEA, 0, "samg54", "SAM G54N19 (Rev A)", 1, 512 * KB},
    {0x247E0AEB, 0, "samg54", "SAM G54N19 (Rev B)", 1, 512 * KB},
    {0x24470AE0, 0, "samg55", "SAM G55G19", 1, 512 * KB},
    {0x24570AE0, 0, "samg55", "SAM G55J19 (Rev A)", 1, 512 * KB},
    {0x24570AE1, 0, "samg55", "SAM G55J19 (Rev B)", 1, 512 * KB},
    {0x29970EE0, 0, "sam4sd", "SAM4SD32B (Rev A)", 2, 1024 * KB},
    {0x29970EE1, 0, "sam4sd", "SAM4SD32B (Rev B)", 2, 1024 * KB},
    {0x29A70EE0, 0, "sam4sd", "SAM4SD32C (Rev A)", 2, 1024 * KB},
    {0x29A70EE1, 0, "sam4sd", "SAM4SD32C (Rev B)", 2, 1024 * KB},
    {0x29970CE0, 0, "sam4sd", "SAM4SD16B (Rev A)", 2, 512 * KB},
    {0x29A70CE0, 0, "sam4sd", "SAM4SD16C (Rev A)", 2, 512 * KB},
    {0x29A70CE1, 0, "sam4sd", "SAM4SD16C (Rev B)", 2, 512 * KB},
    {0x28970CE0, 0, "sam4sa", "SAM4SA16B (Rev A)", 1, 1024 * KB},
    {0x28970CE1, 0, "sam4sa", "SAM4SA16B (Rev B)", 1, 1024 * KB},
    {0x28A70CE0, 0, "sam4sa", "SAM4SA16C (Rev A)", 1, 1024 * KB},
    {0x28A70CE1, 0, "sam4sa", "SAM4SA16C (Rev B)", 1, 1024 * KB},
    {0x289C0CE0, 0, "sam4s", "SAM4S16B (Rev A)", 1, 1024 * KB},
    {0x289C0CE1, 0, "sam4s", "SAM4S16B (Rev B)", 1, 1024 * KB},
    {0x28AC0CE0, 0, "sam4s", "SAM4S16C (Rev A)", 1, 1024 * KB},
    {0x28AC0CE1, 0, "sam4s", "SAM4S16C (Rev B)", 1, 1024 * KB},
    {0x289C0AE0, 0, "sam4s", "SAM4S8B (Rev A)", 1, 512 * KB},
    {0x289C0AE1, 0, "sam4s", "SAM4S8B (Rev B)", 1, 512 * KB},
    {0x28AC0AE0, 0, "sam4s", "SAM4S8C (Rev A)", 1, 512 * KB},
    {0x28AC0AE1, 0, "sam4s", "SAM4S8C (Rev B)", 1, 512 * KB},
    {0x288B09E0, 0, "sam4s", "SAM4S4A (Rev A)", 1, 256 * KB},
    {0x288B09E1, 0, "sam4s", "SAM4S4A (Rev B)", 1, 256 * KB},
    {0x289B09E0, 0, "sam4s", "SAM4S4B (Rev A)", 1, 256 * KB},
    {0x289B09E1, 0, "sam4s", "SAM4S4B (Rev B)", 1, 256 * KB},
    {0x28AB09E0, 0, "sam4s", "SAM4S4C (Rev A)", 1, 256 * KB},
    {0x28AB09E1, 0, "sam4s", "SAM4S4C (Rev B)", 1, 256 * KB},
    {0x288B07E0, 0, "sam4s", "SAM4S2A (Rev A)", 1, 128 * KB},
    {0x288B07E1, 0, "sam4s", "SAM4S2A (Rev B)", 1, 128 * KB},
    {0x289B07E0, 0, "sam4s", "SAM4S2B (Rev A)", 1, 128 * KB},
    {0x289B07E1, 0, "sam4s", "SAM4S2B (Rev B)", 1, 128 * KB},
    {0x28AB07E0, 0, "sam4s", "SAM4S2C (Rev A)", 1, 128 * KB},
    {0x28AB07E1, 0, "sam4s", "SAM4S2C (Rev B)", 1, 128 * KB},
    {0xA3CC0CE0, 0x00120200, "sam4e", "SAM4E16E", 1, 1024 * KB},
    {0xA3CC0CE0, 0x00120208, "sam4e", "SAM4E8E", 1, 512 * KB},
    {0xA3CC0CE0, 0x00120201, "sam4e", "SAM4E16C", 1, 1024 * KB},
    {0xA3CC0CE0, 0x00120209, "sam4e", "SAM4E8C", 1, 512 * KB},
    {0x29460CE0, 0, "sam4n", "SAM4N16B (Rev A)", 1, 1024 * KB},
    {0x29560CE0, 0, "sam4n", "SAM4N16C (Rev A)", 1, 1024 * KB},
    {0x293B0AE0, 0, "sam4n", "SAM4N8A (Rev A)", 1, 512 * KB},
    {0x294B0AE0, 0, "sam4n", "SAM4N8B (Rev A)", 1, 512 * KB},
    {0x295B0AE0, 0, "sam4n", "SAM4N8C (Rev A)", 1, 512 * KB},
};

// The families whose CIDR VERSION field is the silicon revision alone, so that a later
// revision of a row's part is that part. The SAM G51, G53 and G54 tell their packages apart by
// the VERSION field too (G51G18 0xE0, G51N18 0xE8; G54G19 0xE2/0xE3, G54J19 0xE6, G54N19
// 0xEA/0xEB), so their CIDR is compared whole.
constexpr std::string_view REVISION_FAMILIES[] = {"samg55", "sam4sd", "sam4sa", "sam4s", "sam4e", "sam4n"};

constexpr uint32_t CHIPID_CIDR = 0x400E0740;
constexpr uint32_t FLASH_ADDR = 0x00400000;
constexpr uint32_t EEFC_BASE = 0x400E0A00;  // bank 0; bank b at + 0x200 × b
constexpr uint32_t EEFC_STRIDE = 0x200;
constexpr uint32_t PAGE_SIZE = 512;
constexpr uint32_t REGION_SIZE = 8192;  // a lock region, the unit of offset, size and erase
constexpr uint32_t PAGES_PER_REGION = REGION_SIZE / PAGE_SIZE;
static_assert(PAGES_PER_REGION == 16, "eefc_program erases a lock region per EPA of 16 pages");
constexpr int GPNVM_SECTION_BITS = 8;

const char target_help[] = "Fuses:\n  0 - GPNVM (8 bits)\n  1 - Lock Bits (one bit per 8 KB region)\n";

target_options_t target_options;
device_t target_device;
bool programming_wait_states_set;  // FWS set to 6 in this run

uint32_t version_mask(const device_t &d) {
  for (std::string_view family : REVISION_FAMILIES)
    if (family == d.family) return CHIPID_CIDR_VERSION;
  return 0;
}

// "Target: " and the row's name; a name that carries its revision, " (Rev A)", carries the one
// the VERSION field gives (0 is A), so that a later revision is named as what it is.
void print_target(const device_t &d, uint32_t cidr) {
  constexpr std::string_view REVISION = " (Rev ";
  std::string_view name = d.name;
  size_t at = name.rfind(REVISION);
  if (version_mask(d) == 0 || at == std::string_view::npos) {
    verbose("Target: %s\n", d.name);
    return;
  }
  verbose("Target: %.*s (Rev %c)\n", static_cast<int>(at), d.name,
          static_cast<int>('A' + (cidr & CHIPID_CIDR_VERSION)));
}

uint32_t eefc_of_bank(uint32_t bank) { return EEFC_BASE + EEFC_STRIDE * bank; }

uint32_t pages_per_bank() { return target_device.bank_size / PAGE_SIZE; }

// The EEFC and in-bank number of page p, counted from the flash start.
uint32_t eefc_of_page(uint32_t p) { return eefc_of_bank(p / pages_per_bank()); }
uint32_t page_in_bank(uint32_t p) { return p % pages_per_bank(); }

uint32_t regions_per_bank() { return target_device.bank_size / REGION_SIZE; }

// Six flash wait states in every bank before the run's first erase or page write (erratum).
void set_programming_wait_states() {
  uint32_t eefcs[2] = {eefc_of_bank(0), eefc_of_bank(1)};
  eefc_set_programming_wait_states(eefcs, target_device.bank_count > 1 ? 2 : 1, programming_wait_states_set);
}

void target_select(target_options_t *options) {
  dap_reset_target_hw(1);
  dap_reset_link();
  dap_set_fault_note(EEFC_SECURED_NOTE);
  cortex_m_halt_at_reset();

  uint32_t cidr = 0;
  const device_t &device = eefc_find_device(devices, CHIPID_CIDR, version_mask, cidr);
  dap_set_fault_note(nullptr);
  print_target(device, cidr);

  for (int32_t b = 0; b < device.bank_count; b++)
    eefc_check_descriptor(eefc_of_bank(static_cast<uint32_t>(b)), device.bank_size, PAGE_SIZE);

  target_device = device;
  target_options = *options;
  programming_wait_states_set = false;
  target_check_flash(&target_options, FLASH_ADDR, device.bank_count * static_cast<int32_t>(device.bank_size),
                     REGION_SIZE);
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

void target_erase() {
  set_programming_wait_states();
  uint32_t eefcs[2] = {eefc_of_bank(0), eefc_of_bank(1)};
  eefc_erase_all(eefcs, target_device.bank_count > 1 ? 2 : 1);
}

// Sets the security bit, in force from the next reset.
void target_lock() { eefc_set_gpnvm(eefc_of_bank(0), 0); }

// Erases the range in 16-page groups (one per lock region), then writes page by page: the
// pages after the image up to the end of its last group are left erased.
void target_program() {
  set_programming_wait_states();
  eefc_program(target_options, FLASH_ADDR, PAGE_SIZE, {eefc_of_page, page_in_bank});
}

void target_verify() { atmel_verify(target_options, static_cast<int32_t>(PAGE_SIZE), 1, FLASH_ADDR); }

void target_read() { atmel_read(target_options, static_cast<int32_t>(PAGE_SIZE), 1, FLASH_ADDR); }

// Section 0: the GPNVM bits, one byte. Section 1: one lock bit per region, bank 0's first.
int target_fuse_read(int section, uint8_t *data) {
  if (section == 0) {
    data[0] = static_cast<uint8_t>(eefc_read_gpnvm(eefc_of_bank(0)));
    return 1;
  }
  if (section != 1) return 0;
  uint32_t regions = regions_per_bank();
  for (uint32_t b = 0; b < static_cast<uint32_t>(target_device.bank_count); b++) {
    uint32_t eefc = eefc_of_bank(b);
    eefc_command(eefc, EEFC_GLB, 0);
    uint32_t word = 0;
    for (uint32_t i = b * regions; i < (b + 1) * regions; i++) {
      if (i % 32 == 0) word = dap_read_word(eefc + EEFC_FRR);
      if (i % 8 == 0) data[i / 8] = 0;
      if ((word >> (i % 32)) & 1) data[i / 8] = static_cast<uint8_t>(data[i / 8] | 1u << (i % 8));
    }
  }
  return target_device.bank_count * static_cast<int>(regions) / 8;
}

void target_fuse_write(int section, uint8_t *data) {
  if (section == 0) {
    eefc_write_gpnvm(eefc_of_bank(0), data[0], GPNVM_SECTION_BITS);
    return;
  }
  if (section != 1) error_exit("internal: incorrect section index in target_fuse_write()");
  uint32_t regions = regions_per_bank();
  for (uint32_t b = 0; b < static_cast<uint32_t>(target_device.bank_count); b++) {
    for (uint32_t m = 0; m < regions; m++) {
      uint32_t i = b * regions + m;
      bool lock = (data[i / 8] >> (i % 8)) & 1;
      eefc_command(eefc_of_bank(b), lock ? EEFC_SLB : EEFC_CLB, PAGES_PER_REGION * m);
    }
  }
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

}  // namespace

const target_ops_t target_atmel_cm4_ops = {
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
