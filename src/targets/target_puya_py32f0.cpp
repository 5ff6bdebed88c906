// Puya PY32F002A/B (Cortex-M0+): connected under reset, identified by DBG_IDCODE, erases started
// by a write into the flash, 128-byte pages programmed through the page buffer, read-out
// protection for lock and unlock, and four option registers as fuse sections, programmed by a
// write of the option trigger word.
#include <cstdint>

#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "st_common.h"
#include "target.h"
#include "progress.h"

namespace {

struct device_t {
  uint32_t id;          // the whole DBG_IDCODE
  const char *family;   // the name -t accepts
  const char *name;     // printed at selection
  uint32_t flash_size;  // bytes of main flash
};

constexpr device_t devices[] = {
    {0x60001000, "py32f0", "PY32F002Axx5", 0x5000},
    {0x20220064, "py32f0", "PY32F002Bxx5", 0x6000},
};

constexpr uint32_t FLASH_ADDR = 0x08000000;
constexpr int32_t FLASH_PAGE_SIZE = 128;
constexpr int32_t PAGE_WORDS = FLASH_PAGE_SIZE / 4;
constexpr int32_t DOT_EVERY = 4096;  // bytes per progress dot
constexpr uint32_t PAGES_PER_DOT = 32;

constexpr uint32_t FLASH_KEYR = 0x40022008;
constexpr uint32_t FLASH_OPTKEYR = 0x4002200C;
constexpr uint32_t FLASH_SR = 0x40022010;
constexpr uint32_t FLASH_CR = 0x40022014;
constexpr uint32_t FLASH_OPTR = 0x40022020;
constexpr uint32_t OPTION_TRIGGER = 0x40022080;
constexpr uint32_t DBG_IDCODE = 0x40015800;
constexpr uint32_t STORED_OPTR = 0x1FFF0E80;

constexpr uint32_t FLASH_SR_BSY = 1u << 16;
constexpr uint32_t FLASH_SR_ERRORS = 0x8010;  // OPTVERR WRPERR
constexpr uint32_t FLASH_SR_OPTVERR = 1u << 15;

constexpr uint32_t FLASH_CR_PG = 1u << 0;
constexpr uint32_t FLASH_CR_PER = 1u << 1;
constexpr uint32_t FLASH_CR_MER = 1u << 2;
constexpr uint32_t FLASH_CR_OPTSTRT = 1u << 17;
constexpr uint32_t FLASH_CR_PGSTRT = 1u << 19;
constexpr uint32_t FLASH_CR_OBL_LAUNCH = 1u << 27;

constexpr uint32_t RDP_LEVEL_0 = 0xAA;
constexpr uint32_t RDP_LEVEL_1 = 0xEE;

// The datasheet gives a few milliseconds at most for a page erase or a page program, so those
// waits end well within 5 s unless the controller is dead.
constexpr int32_t PAGE_TIMEOUT_MS = 5000;
// The probe repeats a BSY read 2048 times before the engine sends it again: one read is about 50
// SWD clock cycles, 3.1 us at the default 16 MHz, so they span 6.4 ms, beyond a page erase or
// program. A controller still busy after them costs one more exchange, not an error.
constexpr int PAGE_MATCH_RETRIES = 2048;
// A mass erase, and option programming (a read-out protection regression mass-erases the
// flash), keep the 120 s bound of a whole-chip erase.
constexpr int32_t MASS_ERASE_TIMEOUT_MS = 120000;
constexpr int32_t OPTION_TIMEOUT_MS = 120000;

// The fuse sections: where each option word is stored and the register that programs it.
constexpr st_option_section_t option_sections[] = {
    {0x1FFF0E80, 0x40022020},  // OPTR
    {0x1FFF0E84, 0x40022024},  // SDKR
    {0x1FFF0E88, 0x40022028},  // BTCR
    {0x1FFF0E8C, 0x4002202C},  // WRPR
};
constexpr int OPTION_SECTIONS = static_cast<int>(sizeof(option_sections) / sizeof(option_sections[0]));

target_options_t target_options;
device_t target_device;

constexpr st_flash_t flash = {.sr = FLASH_SR, .cr = FLASH_CR, .sr_busy = FLASH_SR_BSY, .sr_errors = FLASH_SR_ERRORS};

void flash_wait(int32_t timeout_ms, const char *what) { st_flash_wait(flash, timeout_ms, what); }

void flash_unlock() {
  dap_write_word_req(FLASH_KEYR, ST_FLASH_KEY1);
  dap_write_word_req(FLASH_KEYR, ST_FLASH_KEY2);
  dap_write_word_req(FLASH_OPTKEYR, ST_OPTION_KEY1);
  dap_write_word_req(FLASH_OPTKEYR, ST_OPTION_KEY2);
  dap_write_word_req(FLASH_CR, 0);
  dap_transfer();
  check(dap_read_word(FLASH_CR) == 0, "Failed to unlock the flash for write operation. Try to power cycle the target.");
  st_flash_clear_errors(flash, FLASH_SR_OPTVERR);
}

// Programs one option register: the value, OPTSTRT, then the trigger word starts it.
void program_option(uint32_t reg, uint32_t value) {
  dap_write_word_req(reg, value);
  dap_write_word_req(FLASH_CR, FLASH_CR_OPTSTRT);
  dap_write_word_req(OPTION_TRIGGER, 0);
  dap_transfer();
  flash_wait(OPTION_TIMEOUT_MS, "option programming");
}

void target_select(target_options_t *options) {
  st_options_changed_reset();
  st_connect_under_reset();

  uint32_t idcode = dap_read_word(DBG_IDCODE);
  const device_t &device = target_find_device(devices, idcode, 0xFFFFFFFF, "DBG_IDCODE");

  target_options = *options;
  target_device = device;

  target_check_flash(&target_options, FLASH_ADDR, static_cast<int32_t>(device.flash_size), FLASH_PAGE_SIZE);

  uint32_t optr = dap_read_word(STORED_OPTR);
  if ((optr & 0xFF) != RDP_LEVEL_0 && !options->unlock) error_exit("target is locked, unlock is necessary");

  flash_unlock();
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

void target_erase() {
  dap_write_word_req(FLASH_CR, FLASH_CR_MER);
  dap_write_word_req(FLASH_ADDR, 0);  // this write starts the erase
  dap_transfer();
  flash_wait(MASS_ERASE_TIMEOUT_MS, "mass erase");
  dap_write_word(FLASH_CR, 0);
}

// The stored OPTR's bits 15:8 with rdp as the read-out protection level.
void program_rdp(uint32_t rdp) {
  uint32_t optr = dap_read_word(STORED_OPTR);
  program_option(FLASH_OPTR, (optr & 0xFF00) | rdp);
}

void target_lock() {
  program_rdp(RDP_LEVEL_1);
  st_options_changed_warning();
}

// Level 0 again: the chip erases its flash as the option is programmed. A later action of the
// run needs the flash readable, so the options are loaded then (which resets the chip) and the
// chip is brought back under the debugger; otherwise the change waits for the next power-on.
void target_unlock() {
  program_rdp(RDP_LEVEL_0);
  const target_options_t &o = target_options;
  if (o.erase || o.program || o.verify || o.read) {
    st_reload_options(FLASH_CR, FLASH_CR_OBL_LAUNCH, flash_unlock);
  } else {
    st_options_changed_warning();
  }
}

// The PY32F002A/B reference manuals give FLASH_ACR only LATENCY and the boot configuration
// (BOOT0 and nBOOT1) no empty check: a blank chip programmed starts its firmware at the next
// reset without more.
void target_program() {
  uint32_t pages = (static_cast<uint32_t>(target_options.file_size) + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE;
  const uint8_t *data = target_options.file_data;

  for (uint32_t i = 0; i < pages; i++) {
    uint32_t addr = FLASH_ADDR + static_cast<uint32_t>(target_options.offset) + i * FLASH_PAGE_SIZE;
    const uint8_t *page = data + i * FLASH_PAGE_SIZE;
    auto word = [page](int w) {
      const uint8_t *p = page + 4 * w;
      return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    };

    // One transfer per page: the erase, the probe's wait for it, the page's words, the probe's
    // wait for its programming. The controller stalls flash writes while busy and takes PG
    // once BSY is clear, which the wait ensures; the status after each wait is checked in order.
    int requests = 0;
    auto queue_write = [&requests](uint32_t a, uint32_t value) {
      dap_write_word_req(a, value);
      requests++;
    };
    auto queue_wait = [&requests](const char *what) {
      st_flash_wait_req(flash, PAGE_TIMEOUT_MS, what);
      requests += 2;
      return requests - 1;  // the status read
    };
    queue_write(FLASH_CR, FLASH_CR_PER);
    queue_write(addr, 0);  // this write starts the page erase
    int erased = queue_wait("page erase");
    queue_write(FLASH_CR, FLASH_CR_PG);
    for (int w = 0; w < PAGE_WORDS - 1; w++) queue_write(addr + 4 * static_cast<uint32_t>(w), word(w));
    queue_write(FLASH_CR, FLASH_CR_PG | FLASH_CR_PGSTRT);
    // Writing the page's last word starts its programming.
    queue_write(addr + 4 * (PAGE_WORDS - 1), word(PAGE_WORDS - 1));
    int programmed = queue_wait("page programming");
    dap_set_match_retry(PAGE_MATCH_RETRIES);
    dap_transfer();
    st_flash_check(flash, dap_get_response(erased));
    st_flash_check(flash, dap_get_response(programmed));

    progress_bytes(FLASH_PAGE_SIZE);
    if (i % PAGES_PER_DOT == 0) verbose(".");
  }

  dap_write_word(FLASH_CR, 0);
}

void target_verify() {
  st_verify(FLASH_ADDR, target_options, FLASH_PAGE_SIZE, DOT_EVERY, st_dots::after_block_at_multiple);
}

void target_read() { st_read(FLASH_ADDR, target_options, FLASH_PAGE_SIZE, DOT_EVERY, st_dots::after_block_at_multiple); }

int target_fuse_read(int section, uint8_t *data) {
  return st_fuse_read_stored(option_sections, OPTION_SECTIONS, section, data);
}

void target_fuse_write(int section, uint8_t *data) {
  uint32_t value = data[0] | static_cast<uint32_t>(data[1]) << 8;
  if (section < 0 || section >= OPTION_SECTIONS) error_exit("internal: incorrect section index in target_fuse_write()");
  program_option(option_sections[section].reg, value);
  st_options_changed_warning();
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

const char target_help[] =
    "Fuses:\n"
    "  The option bytes are represented by the following sections (32-bits each):\n"
    "    0 - OPTR (User Options)\n"
    "    1 - SDKR (Software Design Kit Protection)\n"
    "    2 - BTCR (Boot Control, only for PY32F002B)\n"
    "    3 - WRPR (Write Protection)\n";

}  // namespace

const target_ops_t target_puya_py32f0_ops = {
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
