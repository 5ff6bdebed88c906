// Driver for the Cortex-M3 SAM3X, SAM3A and SAM3U. The CHIPID peripheral identifies the chip;
// the flash is one or two banks, each run by its own EEFC, written in 256-byte pages with
// erase-and-write-page commands. The one fuse section is the GPNVM bits (bit 0: security).
#include <cstdint>

#include "atmel_eefc.h"

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "flash_blocks.h"
#include "target.h"
#include "progress.h"

namespace {

// One flash bank: the base of its EEFC, the bus address of its first byte, its size in bytes.
struct flash_bank_t {
  uint32_t eefc_base;
  uint32_t addr;
  uint32_t size;
};

// One row of the device table: id is CHIPID CIDR, compared outside its VERSION field (bits 4:0,
// the silicon revision: a later revision of a part is the same part), and EXID must read 0;
// family is the name -t accepts; name is printed at selection; chipid_addr is the address of
// CIDR; the first bank_count banks are used, a one-bank row's second bank is all zeros.
struct device_t {
  uint32_t id;
  const char *family;
  const char *name;
  uint32_t chipid_addr;
  int32_t bank_count;
  flash_bank_t banks[2];
};

constexpr uint32_t SAM3X_CHIPID = 0x400E0940;
constexpr uint32_t SAM3X_EEFC0 = 0x400E0A00;
constexpr uint32_t SAM3X_EEFC1 = 0x400E0C00;
constexpr uint32_t SAM3U_CHIPID = 0x400E0740;
constexpr uint32_t SAM3U_EEFC0 = 0x400E0800;
constexpr uint32_t SAM3U_EEFC1 = 0x400E0A00;
constexpr uint32_t FLASH_ADDR = 0x00080000;
constexpr uint32_t KB = 1024;

constexpr device_t devices[] = {
    {0x286E0A60, "sam3x", "ATSAM3X8H", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 256 * KB}, {SAM3X_EEFC1, 0x000C0000, 256 * KB}}},
    {0x285E0A60, "sam3x", "ATSAM3X8E", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 256 * KB}, {SAM3X_EEFC1, 0x000C0000, 256 * KB}}},
    {0x285B0960, "sam3x", "ATSAM3X4E", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 128 * KB}, {SAM3X_EEFC1, 0x000A0000, 128 * KB}}},
    {0x284E0A60, "sam3x", "ATSAM3X8C", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 256 * KB}, {SAM3X_EEFC1, 0x000C0000, 256 * KB}}},
    {0x284B0960, "sam3x", "ATSAM3X4C", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 128 * KB}, {SAM3X_EEFC1, 0x000A0000, 128 * KB}}},
    {0x283E0A60, "sam3a", "ATSAM3A8C", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 256 * KB}, {SAM3X_EEFC1, 0x000C0000, 256 * KB}}},
    {0x283B0960, "sam3a", "ATSAM3A4C", SAM3X_CHIPID, 2,
     {{SAM3X_EEFC0, FLASH_ADDR, 128 * KB}, {SAM3X_EEFC1, 0x000A0000, 128 * KB}}},
    {0x28000961, "sam3u", "ATSAM3U4C", SAM3U_CHIPID, 2,
     {{SAM3U_EEFC0, FLASH_ADDR, 128 * KB}, {SAM3U_EEFC1, 0x00100000, 128 * KB}}},
    {0x280A0761, "sam3u", "ATSAM3U2C", SAM3U_CHIPID, 1, {{SAM3U_EEFC0, FLASH_ADDR, 128 * KB}, {0, 0, 0}}},
    {0x28090561, "sam3u", "ATSAM3U1C", SAM3U_CHIPID, 1, {{SAM3U_EEFC0, FLASH_ADDR, 64 * KB}, {0, 0, 0}}},
    {0x28100961, "sam3u", "ATSAM3U4E", SAM3U_CHIPID, 2,
     {{SAM3U_EEFC0, FLASH_ADDR, 128 * KB}, {SAM3U_EEFC1, 0x00100000, 128 * KB}}},
    {0x281A0761, "sam3u", "ATSAM3U2E", SAM3U_CHIPID, 1, {{SAM3U_EEFC0, FLASH_ADDR, 128 * KB}, {0, 0, 0}}},
    {0x28190561, "sam3u", "ATSAM3U1E", SAM3U_CHIPID, 1, {{SAM3U_EEFC0, FLASH_ADDR, 64 * KB}, {0, 0, 0}}},
};

constexpr uint32_t PAGE_SIZE = 256;  // the unit of programming
constexpr int GPNVM_SECTION_BITS = 8;

const char target_help[] = "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n";

target_options_t target_options;
device_t target_device;
bool programming_wait_states_set;  // FWS set to 6 in this run

uint32_t get_flash_addr(uint32_t offset) {
  const device_t &d = target_device;
  if (d.bank_count <= 0) error_exit("internal error in get_flash_addr()");
  if (offset < d.banks[0].size) return d.banks[0].addr + offset;
  if (d.bank_count == 1) error_exit("internal error in get_flash_addr()");
  uint32_t r = offset - d.banks[0].size;
  if (r < d.banks[1].size) return d.banks[1].addr + r;
  error_exit("internal error in get_flash_addr()");
}

const flash_bank_t &bank_of(uint32_t addr) {
  const device_t &d = target_device;
  if (d.bank_count <= 0) error_exit("internal error in get_eefc_base()");
  for (int32_t b = 0; b < d.bank_count && b < 2; b++) {
    const flash_bank_t &bank = d.banks[b];
    if (addr >= bank.addr && addr - bank.addr < bank.size) return bank;
  }
  error_exit("internal error in get_eefc_base()");
}

uint32_t get_eefc_base(uint32_t addr) { return bank_of(addr).eefc_base; }

// GPNVM commands go to bank 0's EEFC: the other answers them with FCMDE.
uint32_t gpnvm_eefc() { return get_eefc_base(get_flash_addr(0)); }

// Six flash wait states in every bank before the run's first erase or page write (erratum).
void set_programming_wait_states() {
  uint32_t eefcs[2] = {target_device.banks[0].eefc_base, target_device.banks[1].eefc_base};
  eefc_set_programming_wait_states(eefcs, target_device.bank_count > 1 ? 2 : 1, programming_wait_states_set);
}

void target_select(target_options_t *options) {
  dap_reset_target_hw(1);
  dap_reset_link();
  dap_set_fault_note(EEFC_SECURED_NOTE);
  cortex_m_halt_at_reset();

  const device_t *device = nullptr;
  for (const device_t &d : devices) {
    uint32_t cidr = dap_read_word(d.chipid_addr);
    uint32_t exid = dap_read_word(d.chipid_addr + 4);
    if (eefc_cidr_matches(cidr, d.id, CHIPID_CIDR_VERSION) && exid == 0) {
      device = &d;
      break;
    }
  }
  dap_set_fault_note(nullptr);
  if (!device) error_exit("unknown target device");
  verbose("Target: %s\n", device->name);

  uint32_t total = 0;
  for (int32_t b = 0; b < device->bank_count; b++) {
    eefc_check_descriptor(device->banks[b].eefc_base, device->banks[b].size, PAGE_SIZE);
    total += device->banks[b].size;
  }

  target_options = *options;
  target_device = *device;
  programming_wait_states_set = false;
  target_check_flash(&target_options, FLASH_ADDR, static_cast<int32_t>(total), PAGE_SIZE);
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

// EA on every bank at once, then each waited for: the chip erase is the unlock too (it clears
// no GPNVM bit, but a secured chip is reached only after the ERASE pin has cleared it).
void target_erase() {
  set_programming_wait_states();
  uint32_t eefcs[2] = {target_device.banks[0].eefc_base, target_device.banks[1].eefc_base};
  eefc_erase_all(eefcs, target_device.bank_count > 1 ? 2 : 1);
}

// Sets the security bit, in force from the next reset.
void target_lock() { eefc_set_gpnvm(gpnvm_eefc(), 0); }

// EWP erases each page before writing it: no prior erase is needed, and the pages around the
// image keep what they held.
void target_program() {
  set_programming_wait_states();
  int32_t pages = (target_options.file_size + static_cast<int32_t>(PAGE_SIZE) - 1) / static_cast<int32_t>(PAGE_SIZE);
  for (int32_t i = 0; i < pages; i++) {
    uint32_t offset = static_cast<uint32_t>(target_options.offset) + PAGE_SIZE * static_cast<uint32_t>(i);
    uint32_t addr = get_flash_addr(offset);
    const flash_bank_t &bank = bank_of(addr);
    dap_write_block(addr, &target_options.file_data[PAGE_SIZE * static_cast<uint32_t>(i)], PAGE_SIZE);
    eefc_command(bank.eefc_base, EEFC_EWP, (addr - bank.addr) / PAGE_SIZE);
    progress_bytes(PAGE_SIZE);
    verbose(".");
  }
}

// The options narrowed to each run of pages at contiguous addresses (a SAM3U's two banks lie
// apart) within size bytes from the offset, with the address the run starts at: the shared
// block verify and read then go run by run, one dot a page.
template <class F>
void for_each_run(uint32_t size, F &&run) {
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  for (uint32_t k = 0; k < size;) {
    uint32_t start = get_flash_addr(offset + k);
    uint32_t n = PAGE_SIZE;
    while (k + n < size && get_flash_addr(offset + k + n) == start + n) n += PAGE_SIZE;
    target_options_t part = target_options;
    part.offset = static_cast<int32_t>(offset + k);
    part.size = static_cast<int32_t>(n);
    part.file_data = target_options.file_data + k;
    int32_t left = target_options.file_size - static_cast<int32_t>(k);
    part.file_size = left < static_cast<int32_t>(n) ? left : static_cast<int32_t>(n);
    run(part, start - (offset + k));
    k += n;
  }
}

void target_verify() {
  uint32_t whole = static_cast<uint32_t>(round_up(target_options.file_size, static_cast<int32_t>(PAGE_SIZE)));
  for_each_run(whole, [](const target_options_t &part, uint32_t read_base) {
    flash_verify_blocks(part, read_base, 0, PAGE_SIZE, PAGE_SIZE, flash_dots::at_multiple);
  });
}

void target_read() {
  for_each_run(static_cast<uint32_t>(target_options.size), [](const target_options_t &part, uint32_t read_base) {
    flash_read_range(part, read_base, PAGE_SIZE, PAGE_SIZE, flash_dots::at_multiple);
  });
  save_file(target_options.file_name, target_options.file_data, target_options.size);
}

// Section 0: the GPNVM bits, one byte.
int target_fuse_read(int section, uint8_t *data) {
  if (section > 0) return 0;
  data[0] = static_cast<uint8_t>(eefc_read_gpnvm(gpnvm_eefc()));
  return 1;
}

void target_fuse_write(int section, uint8_t *data) {
  check(section == 0, "internal: incorrect section index in target_fuse_write()");
  eefc_write_gpnvm(gpnvm_eefc(), data[0], GPNVM_SECTION_BITS);
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

}  // namespace

const target_ops_t target_atmel_cm3_ops = {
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
