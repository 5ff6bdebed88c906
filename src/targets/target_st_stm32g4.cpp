// STM32G4 (Cortex-M4): connected under reset, identified by DBGMCU_IDCODE, the page size and
// block size from the bank mode of FLASH_OPTR, mass erase of both banks, page-by-page
// programming, and the eleven option registers as fuse sections.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "progress.h"
#include "st_common.h"
#include "target.h"

namespace {

struct device_t {
  uint32_t id;         // low 16 bits of DBGMCU_IDCODE
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection
  bool dual_bank;      // DBANK selects two banks, bank 2 at 0x08040000 (category 3)
  // The page of a single bank. Only category 3 has DBANK (OPTR bit 22): one bank of 4 KB pages
  // or two of 2 KB pages. On the other parts bit 22 is reserved and the page is always 2 KB.
  uint32_t single_bank_page_size;
};

constexpr device_t devices[] = {
    {0x6468, "stm32g4", "STM32G431/41", false, 2048},
    {0x6469, "stm32g4", "STM32G471/73/74/83/84", true, 4096},
    {0x6479, "stm32g4", "STM32G491/A1", false, 2048},
};

constexpr uint32_t FLASH_ADDR = 0x08000000;
// In dual-bank mode bank 2 starts here, right after bank 1 on the 512 KB parts and after a gap
// on the smaller ones.
constexpr uint32_t BANK2_OFFSET = 0x00040000;

constexpr uint32_t FLASH_KEYR = 0x40022008;
constexpr uint32_t FLASH_OPTKEYR = 0x4002200C;
constexpr uint32_t FLASH_SR = 0x40022010;
constexpr uint32_t FLASH_CR = 0x40022014;
constexpr uint32_t FLASH_OPTR = 0x40022020;
constexpr uint32_t DBGMCU_IDCODE = 0xE0042000;
constexpr uint32_t FLASH_SIZE_KB = 0x1FFF75E0;

constexpr uint32_t FLASH_SR_BSY = 1u << 16;
constexpr uint32_t FLASH_SR_OPTVERR = 1u << 15;
constexpr uint32_t FLASH_SR_ERRORS = 0xC3FA;  // OPTVERR RDERR FASTERR MISSERR PGSERR SIZERR PGAERR WRPERR PROGERR OPERR

constexpr uint32_t FLASH_CR_PER = 1u << 1;
constexpr uint32_t FLASH_CR_MER1 = 1u << 2;
constexpr int FLASH_CR_PNB_SHIFT = 3;
constexpr uint32_t FLASH_CR_BKER = 1u << 11;
constexpr uint32_t FLASH_CR_MER2 = 1u << 15;
constexpr uint32_t FLASH_CR_OPTSTRT = 1u << 17;

constexpr uint32_t FLASH_OPTR_DBANK = 1u << 22;
constexpr uint32_t RDP_LEVEL_0 = 0xAA;

// The datasheet gives about 25 ms at most for a page erase and 0.1 ms for a double word, so the
// wait after a page erase or after the last double word of a page ends well within 5 s unless
// the controller is dead.
constexpr int32_t PAGE_TIMEOUT_MS = 5000;
// A mass erase takes 25 ms; option programming erases and rewrites the option page, and a read
// protection regression mass-erases the flash on top: both keep the 120 s bound of a whole-chip
// erase.
constexpr int32_t MASS_ERASE_TIMEOUT_MS = 120000;
constexpr int32_t OPTION_TIMEOUT_MS = 120000;

// The option words, one fuse section each: where the option area keeps the word stored, and
// the register that programs it (RM0440, option byte organization: bank 1's words from
// 0x1FFF7800, bank 2's from 0x1FFFF800, each followed by its complement). After a reset the
// registers show the option bytes in force, not those stored by an earlier run and still
// waiting for a power-on or reload; the sections are read from the stored words, and a write
// programs every register from them, so that a second change before the reload keeps the first.
constexpr st_option_section_t option_sections[] = {
    {0x1FFF7800, 0x40022020},  // OPTR
    {0x1FFF7808, 0x40022024},  // PCROP1SR
    {0x1FFF7810, 0x40022028},  // PCROP1ER
    {0x1FFF7818, 0x4002202C},  // WRP1AR
    {0x1FFF7820, 0x40022030},  // WRP1BR
    {0x1FFF7828, 0x40022070},  // SEC1R
    {0x1FFFF808, 0x40022044},  // PCROP2SR
    {0x1FFFF810, 0x40022048},  // PCROP2ER
    {0x1FFFF818, 0x4002204C},  // WRP2AR
    {0x1FFFF820, 0x40022050},  // WRP2BR
    {0x1FFFF828, 0x40022074},  // SEC2R
};
constexpr int OPTION_SECTIONS = static_cast<int>(sizeof(option_sections) / sizeof(option_sections[0]));
// Bank 1's sections. The parts without a second bank have no option bytes of bank 2 (reading
// their place faults), and bank 2's registers are reserved there: those sections are the
// registers alone.
constexpr int BANK1_OPTION_SECTIONS = 6;

// RDP level 2 (0xCC) closes the debug port and the option bytes for good (RM0440, read
// protection): no regression is possible. Anything else, WRP and PCROP included, a regression to
// level 0 or a write of the option bytes undoes.
constexpr target_permanent_t permanent_settings[] = {
    {0, 7, 0, 0xCC, nullptr,
     "makes the read protection permanent (OPTR: RDP level 2, 0xCC; the debug port closes for good)"},
};

int target_fuse_read(int section, uint8_t *data);

target_options_t target_options;
uint32_t target_row_size;
uint32_t target_page_size;
// Dual-bank mode: bank 1 from offset 0, bank 2 from BANK2_OFFSET, a page of bank 2 selected by
// its number within the bank and BKER.
bool target_dual_bank;
// The fuse sections whose option bytes are stored in the option area.
int target_stored_sections;
// On the dual-bank parts below 512 KB a gap lies between the banks, [gap_start, gap_end).
// Offsets are addresses minus 0x08000000 across both banks, the gap counted; erase, program,
// verify and read skip it, and a read-back file holds 0xFF there, so that file offsets stay
// addresses. Without a gap both are 0.
uint32_t target_gap_start;
uint32_t target_gap_end;

constexpr st_flash_t flash = {.sr = FLASH_SR, .cr = FLASH_CR, .sr_busy = FLASH_SR_BSY, .sr_errors = FLASH_SR_ERRORS};

void flash_wait(int32_t timeout_ms, const char *what) { st_flash_wait(flash, timeout_ms, what); }

bool in_gap(uint32_t offset) { return offset >= target_gap_start && offset < target_gap_end; }

// Calls part(offset, length) for each piece of [offset, offset + length) outside the gap, in
// ascending order; the range does not start in the gap. The gap's bytes in the range count as
// done for the progress line.
template <typename Part>
void for_each_part(uint32_t offset, uint32_t length, Part part) {
  uint32_t end = offset + length;
  if (offset >= target_gap_start || end <= target_gap_start) {
    part(offset, length);
    return;
  }
  part(offset, target_gap_start - offset);
  progress_bytes((end < target_gap_end ? end : target_gap_end) - target_gap_start);
  if (end > target_gap_end) part(target_gap_end, end - target_gap_end);
}

// Before anything is erased: a range must not start in the gap, and an image must hold only
// 0xFF there (its bytes would go nowhere).
void check_gap() {
  const target_options_t &o = target_options;
  uint32_t offset = static_cast<uint32_t>(o.offset);
  if (in_gap(offset))
    error_exit("offset is too big for the selected target: 0x%08x lies in the gap between bank 1 (up to 0x%08x) "
               "and bank 2 (from 0x%08x)",
               FLASH_ADDR + offset, FLASH_ADDR + target_gap_start - 1, FLASH_ADDR + target_gap_end);
  if (!o.program && !o.verify) return;
  uint32_t end = offset + static_cast<uint32_t>(o.file_size);
  for (uint32_t a = target_gap_start > offset ? target_gap_start : offset; a < end && a < target_gap_end; a++) {
    if (o.file_data[a - offset] != 0xFF)
      error_exit("the image holds data in the gap between the banks, first at 0x%08x; it must hold 0xFF there",
                 FLASH_ADDR + a);
  }
}

void target_select(target_options_t *options) {
  st_options_changed_reset();
  st_connect_under_reset();

  uint32_t idcode = dap_read_word(DBGMCU_IDCODE);
  const device_t &device = target_find_device(devices, idcode, 0xFFFF, "DBGMCU_IDCODE");

  target_options = *options;

  int32_t flash_size = static_cast<int32_t>(dap_read_word(FLASH_SIZE_KB) & 0xFFFF) * 1024;
  bool dual = device.dual_bank && (dap_read_word(FLASH_OPTR) & FLASH_OPTR_DBANK);
  target_row_size = dual ? 256 : 512;
  target_page_size = dual ? 2048 : device.single_bank_page_size;
  verbose("Flash size: %d bytes (%s bank mode)\n", flash_size, dual ? "dual" : "single");

  // Two banks: bank 2 holds the upper half of the flash from 0x08040000, after a gap below
  // 512 KB. The span of the offsets then runs to the end of bank 2.
  target_dual_bank = dual;
  target_stored_sections = device.dual_bank ? OPTION_SECTIONS : BANK1_OPTION_SECTIONS;
  target_gap_start = target_gap_end = 0;
  int32_t span = flash_size;
  uint32_t bank_size = static_cast<uint32_t>(flash_size) / 2;
  if (dual && bank_size < BANK2_OFFSET) {
    target_gap_start = bank_size;
    target_gap_end = BANK2_OFFSET;
    span = static_cast<int32_t>(BANK2_OFFSET + bank_size);
  }

  target_check_flash(&target_options, FLASH_ADDR, span, static_cast<int32_t>(target_page_size));
  check_gap();

  uint32_t optr = dap_read_word(FLASH_OPTR);
  if ((optr & 0xFF) != RDP_LEVEL_0 && !options->unlock) error_exit("target is locked, unlock is necessary");

  st_flash_unlock(FLASH_KEYR, FLASH_OPTKEYR, FLASH_CR);
  st_flash_clear_errors(flash, FLASH_SR_OPTVERR);
  target_check_permanent_fuses(options->fuse_cmd, target_fuse_read, permanent_settings,
                               static_cast<int>(std::size(permanent_settings)));
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

void target_erase() {
  st_flash_erase(flash, FLASH_CR_MER1 | FLASH_CR_MER2, MASS_ERASE_TIMEOUT_MS, "mass erase");
  dap_write_word(FLASH_CR, 0);
}

void target_lock() { error_exit("target_lock() is not implemented yet"); }

void target_unlock() { error_exit("target_unlock() is not implemented yet"); }

// The FLASH_CR page selection of the page at offset: in dual-bank mode the page number within
// its bank, with BKER for bank 2.
uint32_t page_select(uint32_t offset) {
  if (target_dual_bank && offset >= BANK2_OFFSET)
    return ((offset - BANK2_OFFSET) / target_page_size << FLASH_CR_PNB_SHIFT) | FLASH_CR_BKER;
  return offset / target_page_size << FLASH_CR_PNB_SHIFT;
}

// RM0440 has no empty check (no EMPTY in FLASH_ACR, section 5.7.1; the boot modes of section
// 2.6 follow BOOT0/nBOOT0, nBOOT1 and nSWBOOT0 alone): a blank chip programmed starts its
// firmware at the next reset without more.
void target_program() {
  uint32_t pages = (static_cast<uint32_t>(target_options.file_size) + target_page_size - 1) / target_page_size;
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  const uint8_t *data = target_options.file_data;

  for (uint32_t i = 0; i < pages; i++, offset += target_page_size, data += target_page_size) {
    if (in_gap(offset)) continue;
    st_flash_erase(flash, page_select(offset) | FLASH_CR_PER, PAGE_TIMEOUT_MS, "page erase");
    st_flash_write_page(flash, FLASH_ADDR + offset, data, target_page_size, target_row_size);
    flash_wait(PAGE_TIMEOUT_MS, "page programming");
    progress_bytes(target_page_size);
    verbose(".");
  }

  dap_write_word(FLASH_CR, 0);
}

void target_verify() {
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  for_each_part(offset, static_cast<uint32_t>(target_options.file_size), [offset](uint32_t start, uint32_t length) {
    target_options_t part = target_options;
    part.offset = static_cast<int32_t>(start);
    part.file_data = target_options.file_data + (start - offset);
    part.file_size = static_cast<int32_t>(length);
    st_verify(FLASH_ADDR, part, static_cast<int32_t>(target_row_size), static_cast<int32_t>(target_page_size));
  });
}

// The gap's bytes of the range read as 0xFF in the file.
void target_read() {
  const target_options_t &o = target_options;
  uint32_t offset = static_cast<uint32_t>(o.offset);
  uint32_t size = static_cast<uint32_t>(o.size);
  memset(o.file_data, 0xFF, size);
  // Each part's rows are read with their packets kept in flight across rows.
  for_each_part(offset, size, [offset](uint32_t start, uint32_t length) {
    struct part_t {
      uint8_t *out;    // the file's bytes of the part
      uint32_t index;  // the part's start, from the offset
    } part{target_options.file_data + (start - offset), start - offset};
    dap_read_blocks(
        FLASH_ADDR + start, static_cast<int>(length), static_cast<int>(target_row_size),
        [](void *context, int b, const uint8_t *data, int n) {
          const part_t &p = *static_cast<const part_t *>(context);
          memcpy(p.out + b, data, static_cast<size_t>(n));
          progress_bytes(n);
          if ((p.index + static_cast<uint32_t>(b) + target_row_size) % target_page_size == 0) verbose(".");
        },
        &part);
  });
  save_file(o.file_name, o.file_data, o.size);
}

int target_fuse_read(int section, uint8_t *data) {
  if (section < target_stored_sections) return st_fuse_read_stored(option_sections, OPTION_SECTIONS, section, data);
  if (section >= OPTION_SECTIONS) return 0;
  uint32_t value = dap_read_word(option_sections[section].reg);
  for (int i = 0; i < 4; i++) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return 4;
}

// OPTSTRT programs every option register into the option area: each is loaded from its stored
// word first, the section written with the new value.
void target_fuse_write(int section, uint8_t *data) {
  if (section < 0 || section >= OPTION_SECTIONS) error_exit("internal: incorrect section index in target_fuse_write()");
  uint32_t value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  int stored_count = target_stored_sections;
  for (int i = 0; i < stored_count; i++) dap_read_word_req(option_sections[i].stored);
  dap_transfer();
  uint32_t stored[OPTION_SECTIONS];
  for (int i = 0; i < stored_count; i++) stored[i] = dap_get_response(i);
  for (int i = 0; i < stored_count; i++) {
    if (i != section) dap_write_word_req(option_sections[i].reg, stored[i]);
  }
  dap_write_word_req(option_sections[section].reg, value);
  dap_write_word_req(FLASH_CR, FLASH_CR_OPTSTRT);
  dap_transfer();
  flash_wait(OPTION_TIMEOUT_MS, "option programming");
  st_options_changed_warning();
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

const char target_help[] =
    "Fuses:\n"
    "  The option bytes are represented by the following sections (32-bits each):\n"
    "     0 - OPTR     (Option register)\n"
    "     1 - PCROP1SR (Bank 1 PCROP start address register)\n"
    "     2 - PCROP1ER (Bank 1 PCROP end address register)\n"
    "     3 - WRP1AR   (Bank 1 WRP area A address register)\n"
    "     4 - WRP1BR   (Bank 1 WRP area B address register)\n"
    "     5 - SEC1R    (Bank 1 securable memory area)\n"
    "     6 - PCROP2SR (Bank 2 PCROP start address register)\n"
    "     7 - PCROP2ER (Bank 2 PCROP end address register)\n"
    "     8 - WRP2AR   (Bank 2 WRP area A address register)\n"
    "     9 - WRP2BR   (Bank 2 WRP area B address register)\n"
    "    10 - SEC2R    (Bank 2 securable memory area)\n"
    "Flash:\n"
    "  On the dual-bank parts below 512 KB bank 2 starts at 0x08040000, after a gap: offsets are\n"
    "  addresses minus 0x08000000 up to the end of bank 2 (the default range covers both banks),\n"
    "  the gap is skipped, an image must hold 0xFF there and a read fills it with 0xFF.\n";

}  // namespace

const target_ops_t target_st_stm32g4_ops = {
    .select = target_select,
    .deselect = target_deselect,
    .erase = target_erase,
    .lock = target_lock,
    .unlock = target_unlock,
    .program = target_program,
    .verify = target_verify,
    .read = target_read,
    .fuse_read = target_fuse_read,
    .fuse_write = target_fuse_write,
    .enumerate = target_enumerate,
    .help = target_help,
};
