// GigaDevice GD32F4xx (Cortex-M4): identified by DBG_ID; the flash memory controller (FMC)
// erases sectors of 16, 64, 128 and 256 KB, so programming erases every sector the image touches
// and writes the image in one pass. Lock and unlock set the security protection byte SPC of the
// option bytes; FMC_OBCTL0 and FMC_OBCTL1 are the fuse sections.
#include <cstdint>
#include <iterator>

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "le_bytes.h"
#include "st_common.h"
#include "target.h"
#include "progress.h"

namespace {

struct device_t {
  uint32_t id;         // the whole DBG_ID
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection
};

constexpr device_t devices[] = {
    {0x16080413, "gd32f4xx", "GD32F407VET6"},
};

constexpr uint32_t FLASH_ADDR = 0x08000000;
constexpr int32_t FLASH_GRANULARITY = 256;  // of offset and size; also bytes per block transfer
constexpr int32_t DOT_EVERY = 16384;        // program, verify and read print a "." per 16 KB

constexpr uint32_t FMC_KEY = 0x40023C04;
constexpr uint32_t FMC_OBKEY = 0x40023C08;
constexpr uint32_t FMC_STAT = 0x40023C0C;
constexpr uint32_t FMC_CTL = 0x40023C10;
constexpr uint32_t FMC_OBCTL0 = 0x40023C14;
constexpr uint32_t FMC_OBCTL1 = 0x40023C18;
constexpr uint32_t DBG_ID = 0xE0042000;
constexpr uint32_t FLASH_DENSITY = 0x1FFF7A20;  // bits 31:16: flash size in KB
constexpr uint32_t SPC_BYTE = 0x1FFFC001;

constexpr uint32_t FMC_STAT_BUSY = 1u << 16;
constexpr uint32_t FMC_STAT_ERRORS = 0x1D2;  // RDDERR PGSERR PGMERR WPERR OPERR

constexpr uint32_t FMC_CTL_PG = 1u << 0;
constexpr uint32_t FMC_CTL_SER = 1u << 1;
constexpr uint32_t FMC_CTL_MER0 = 1u << 2;
constexpr int FMC_CTL_SN_SHIFT = 3;
constexpr uint32_t FMC_CTL_PSZ_32 = 0x200;
constexpr uint32_t FMC_CTL_MER1 = 1u << 15;
constexpr uint32_t FMC_CTL_START = 1u << 16;
constexpr uint32_t FMC_CTL_LK = 1u << 31;

constexpr uint32_t OBCTL0_OB_LK = 1u << 0;
constexpr uint32_t OBCTL0_OB_START = 1u << 1;
constexpr uint32_t OBCTL0_SPC = 0x0000FF00;
constexpr uint32_t SPC_NONE = 0xAA;
constexpr uint32_t SPC_LOW = 0xFF;  // any value but 0xAA and 0xCC: low protection

// The flash layout in sectors, in flash order: each one's size in KB and the sector number SN
// that FMC_CTL takes to erase it. Together they cover 3072 KB.
constexpr int SECTORS = 28;
constexpr uint32_t flash_sector_size[SECTORS] = {
    16, 16, 16, 16, 64, 128, 128, 128, 128, 128, 128, 128, 16, 16,
    16, 16, 64, 128, 128, 128, 128, 128, 128, 128, 256, 256, 256, 256,
};
constexpr uint32_t flash_sector_index[SECTORS] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 13, 14, 15,
};
constexpr uint32_t SECTOR_TABLE_BYTES = 3072 * 1024;

// The end of the sector that holds the offset (past the table: the granule's end).
int32_t sector_end(int32_t offset) {
  uint32_t end = 0;
  for (int k = 0; k < SECTORS; k++) {
    end += flash_sector_size[k] * 1024;
    if (static_cast<uint32_t>(offset) < end) return static_cast<int32_t>(end);
  }
  return offset + FLASH_GRANULARITY;
}

// Limits of the waits on FMC_STAT BUSY. A word, a 16 or 64 KB sector erase and the option bytes
// take well under a second, so 5 s means a dead controller. Erases of 128 and 256 KB sectors, the
// mass erase and the option programming of an unlock (which mass-erases the flash) keep the 120 s
// bound of a whole-chip erase.
constexpr int32_t SHORT_TIMEOUT_MS = 5000;
constexpr int32_t LONG_TIMEOUT_MS = 120000;

constexpr uint32_t SPC_HIGH = 0xCC;  // high protection: the option bytes can never change again

// The fuse writes that can never be undone: high protection through FMC_OBCTL0's SPC byte.
constexpr target_permanent_t permanent_settings[] = {
    {0, 15, 8, SPC_HIGH, nullptr, "makes the protection permanent (FMC_OBCTL0: SPC 0xCC, high protection)"},
};

const char OPTIONS_PENDING[] = "the new option bytes take effect at the next power-on or option reload";

target_options_t target_options;
bool options_warned;  // the option-bytes warning is given once per run

void flash_wait(int32_t timeout_ms, const char *what) {
  st_flash_wait(FMC_STAT, "FMC_STAT", FMC_STAT_BUSY, FMC_STAT_ERRORS, timeout_ms, what);
}

void warn_options_pending() {
  if (!options_warned) warning("%s", OPTIONS_PENDING);
  options_warned = true;
}

// Resets the chip with the reset line and halts it at its reset vector; the connection that the
// run made is used as it stands.
void reset_and_halt() {
  dap_reset_pin(0);
  dap_reset_link();
  cortex_m_halt_at_reset();
  dap_reset_pin(1);
}

// Opens the flash controller and the option bytes with their keys; both lock flags must read
// clear afterwards.
void open_controller() {
  st_flash_write_keys(FMC_KEY, FMC_OBKEY);
  dap_write_word(FMC_CTL, 0);
  dap_read_word_req(FMC_CTL);
  dap_read_word_req(FMC_OBCTL0);
  dap_transfer();
  check(!(dap_get_response(0) & FMC_CTL_LK) && !(dap_get_response(1) & OBCTL0_OB_LK),
        "Failed to unlock the flash for write operation. Try to power cycle the target.");
}

void read_option_registers(uint32_t &o0, uint32_t &o1) {
  dap_read_word_req(FMC_OBCTL0);
  dap_read_word_req(FMC_OBCTL1);
  dap_transfer();
  o0 = dap_get_response(0);
  o1 = dap_get_response(1);
}

// Programs the option bytes: FMC_OBCTL1 first, then FMC_OBCTL0 and the same with OB_START.
void program_options(uint32_t o0, uint32_t o1, int32_t timeout_ms) {
  dap_write_word(FMC_OBCTL1, o1);
  dap_write_word(FMC_OBCTL0, o0);
  dap_write_word(FMC_OBCTL0, o0 | OBCTL0_OB_START);
  flash_wait(timeout_ms, "option byte programming");
}

int target_fuse_read(int section, uint8_t *data);

void target_select(target_options_t *options) {
  reset_and_halt();

  uint32_t id = dap_read_word(DBG_ID);
  if (id != devices[0].id) error_exit("unknown target device (DBG_ID = 0x%08x)", id);

  verbose("Target: %s\n", devices[0].name);

  target_options = *options;
  options_warned = false;

  if (dap_read_byte(SPC_BYTE) != SPC_NONE && !options->unlock) error_exit("target is locked, unlock is necessary");

  int32_t flash_size = static_cast<int32_t>(dap_read_word(FLASH_DENSITY) >> 16) * 1024;
  // A sparse image is split only where whole sectors lie between its pieces.
  target_set_erase_units(sector_end);
  target_check_flash(&target_options, FLASH_ADDR, flash_size, FLASH_GRANULARITY);

  open_controller();

  target_check_permanent_fuses(target_options.fuse_cmd, target_fuse_read, permanent_settings,
                               static_cast<int>(std::size(permanent_settings)));
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

void target_erase() {
  dap_write_word(FMC_CTL, FMC_CTL_MER0 | FMC_CTL_MER1);
  dap_write_word(FMC_CTL, FMC_CTL_MER0 | FMC_CTL_MER1 | FMC_CTL_START);
  flash_wait(LONG_TIMEOUT_MS, "mass erase");
  dap_write_word(FMC_CTL, 0);
}

void target_lock() {
  uint32_t o0, o1;
  read_option_registers(o0, o1);
  program_options(o0 | (SPC_LOW << 8), o1, SHORT_TIMEOUT_MS);
  warn_options_pending();
}

void target_unlock() {
  uint32_t o0, o1;
  read_option_registers(o0, o1);
  program_options((o0 & ~OBCTL0_SPC) | (SPC_NONE << 8), o1, LONG_TIMEOUT_MS);

  // The chip puts the new protection level in force at its next reset. When a later action of
  // this run needs the flash, the chip is reset now so that it loads its option bytes, and taken
  // back under the debugger as at selection; the option checks and the image stay as they are.
  const target_options_t &o = target_options;
  if (o.erase || o.program || o.verify || o.read) {
    reset_and_halt();
    open_controller();
  } else {
    warn_options_pending();
  }
}

// The table positions of the first and the last sector that the bytes start ... end - 1 touch
// (the sector of start alone when end == start).
void sectors_of(uint32_t start, uint32_t end, int &first, int &last) {
  if (start >= SECTOR_TABLE_BYTES || end > SECTOR_TABLE_BYTES)
    error_exit("the range 0x%08x to 0x%08x lies beyond the 3072 KB of the flash sector layout", FLASH_ADDR + start,
               FLASH_ADDR + end);

  uint32_t a = 0;
  first = 0;
  while (!(start >= a && start < a + flash_sector_size[first] * 1024)) a += flash_sector_size[first++] * 1024;
  last = first;
  uint32_t b = a + flash_sector_size[last] * 1024;
  while (end > b) b += flash_sector_size[++last] * 1024;
}

void target_program() {
  uint32_t count = static_cast<uint32_t>(round_up(target_options.file_size, FLASH_GRANULARITY));
  uint32_t start = static_cast<uint32_t>(target_options.offset);

  // An empty image touches no sector: nothing is erased and nothing written.
  if (count == 0) {
    verbose(",");
    return;
  }

  int first, last;
  sectors_of(start, start + count, first, last);

  for (int k = first; k <= last; k++) {
    uint32_t sn = flash_sector_index[k] << FMC_CTL_SN_SHIFT;
    dap_write_word(FMC_CTL, sn | FMC_CTL_SER);
    dap_write_word(FMC_CTL, sn | FMC_CTL_SER | FMC_CTL_START);
    flash_wait(flash_sector_size[k] >= 128 ? LONG_TIMEOUT_MS : SHORT_TIMEOUT_MS, "sector erase");
    verbose(".");
  }

  verbose(",");

  // PG stays set for the whole pass. The user manual has BUSY checked before each word is
  // written and does not say that the bus holds a write while BUSY is set, so every word is
  // followed by a wait for BUSY that the probe runs in the same packet.
  dap_write_word(FMC_CTL, FMC_CTL_PSZ_32 | FMC_CTL_PG);
  for (uint32_t i = 0; i < count; i += FLASH_GRANULARITY) {
    for (uint32_t j = i; j < i + FLASH_GRANULARITY; j += 4) {
      dap_write_word_req(FLASH_ADDR + start + j, le32_get(&target_options.file_data[j]));
      dap_read_word_match_req(FMC_STAT, FMC_STAT_BUSY, 0, SHORT_TIMEOUT_MS, "programming");
    }
    dap_transfer();
    progress_bytes(FLASH_GRANULARITY);
    if ((i + FLASH_GRANULARITY) % DOT_EVERY == 0) verbose(".");
  }

  flash_wait(SHORT_TIMEOUT_MS, "programming");
  dap_write_word(FMC_CTL, 0);
}

void target_verify() { st_verify(FLASH_ADDR, target_options, FLASH_GRANULARITY, DOT_EVERY); }

void target_read() { st_read(FLASH_ADDR, target_options, FLASH_GRANULARITY, DOT_EVERY); }

int target_fuse_read(int section, uint8_t *data) {
  if (section != 0 && section != 1) return 0;
  uint32_t value = dap_read_word(section == 0 ? FMC_OBCTL0 : FMC_OBCTL1);
  le32_put(data, value);
  return 4;
}

void target_fuse_write(int section, uint8_t *data) {
  if (section != 0 && section != 1) error_exit("internal: incorrect section index in target_fuse_write()");

  uint32_t v = le32_get(data);
  uint32_t o0, o1;
  if (section == 0) {
    o1 = dap_read_word(FMC_OBCTL1);
    o0 = v;
  } else {
    o1 = v;
    o0 = dap_read_word(FMC_OBCTL0);
  }
  program_options(o0 & ~(OBCTL0_OB_LK | OBCTL0_OB_START), o1, SHORT_TIMEOUT_MS);
  warn_options_pending();
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

const char target_help[] =
    "Notes:\n"
    "  This device has variable erase sector size. The size and offset granularity\n"
    "  is set to 256 bytes for user input verification purposes. But keep in mind\n"
    "  that write operation will erase the full sector affected by the operation.\n"
    "\n"
    "Fuses:\n"
    "  The option bytes are represented by the following sections (32-bits each):\n"
    "    0 - FMC_OBCTL0\n"
    "    1 - FMC_OBCTL1\n";

}  // namespace

const target_ops_t target_gd_gd32f4xx_ops = {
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
