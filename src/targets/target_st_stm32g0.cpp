// STM32G0 (Cortex-M0+): connected under reset, identified by DBG_IDCODE, mass erase and
// page-by-page programming through the key-protected flash controller.
#include <cstdint>

#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "st_common.h"
#include "target.h"
#include "progress.h"

namespace {

struct device_t {
  uint32_t id;         // low 16 bits of DBG_IDCODE
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection
};

constexpr device_t devices[] = {
    {0x6460, "stm32g0", "STM32G071/81"},
    {0x6466, "stm32g0", "STM32G031/41"},
};

constexpr uint32_t FLASH_ADDR = 0x08000000;
constexpr int32_t FLASH_PAGE_SIZE = 2048;
constexpr int32_t FLASH_BLOCK_SIZE = 256;  // bytes per block transfer

constexpr uint32_t FLASH_ACR = 0x40022000;
constexpr uint32_t FLASH_KEYR = 0x40022008;
constexpr uint32_t FLASH_OPTKEYR = 0x4002200C;
constexpr uint32_t FLASH_SR = 0x40022010;
constexpr uint32_t FLASH_CR = 0x40022014;
constexpr uint32_t DBG_IDCODE = 0x40015800;
constexpr uint32_t FLASH_SIZE_KB = 0x1FFF75E0;
constexpr uint32_t OPTION_WORD = 0x1FFF7800;

constexpr uint32_t FLASH_SR_BSY = 1u << 16;
constexpr uint32_t FLASH_SR_OPTVERR = 1u << 15;
constexpr uint32_t FLASH_SR_ERRORS = 0xC3FA;  // OPTVERR RDERR FASTERR MISSERR PGSERR SIZERR PGAERR WRPERR PROGERR OPERR

// RM0444, FLASH_ACR (section 3.7.1): EMPTY, the main flash found erased at the option load,
// which makes the boot of section 2.5 start the system memory.
constexpr uint32_t FLASH_ACR_EMPTY = 1u << 16;

constexpr uint32_t FLASH_CR_PER = 1u << 1;
constexpr uint32_t FLASH_CR_MER1 = 1u << 2;
constexpr int FLASH_CR_PNB_SHIFT = 3;

constexpr st_flash_t flash = {.sr = FLASH_SR, .cr = FLASH_CR, .sr_busy = FLASH_SR_BSY, .sr_errors = FLASH_SR_ERRORS};

constexpr uint32_t RDP_LEVEL_0 = 0xAA;  // low byte of the option word: no read-out protection

// The datasheet gives 40 ms at most for a page erase and 125 us for a double word, so the
// wait after a page erase or after the last double word of a page ends well within 5 s
// unless the controller is dead.
constexpr int32_t PAGE_TIMEOUT_MS = 5000;
// A mass erase also takes 40 ms at most; it keeps the 120 s bound of a whole-chip erase.
constexpr int32_t MASS_ERASE_TIMEOUT_MS = 120000;

target_options_t target_options;

void target_select(target_options_t *options) {
  st_connect_under_reset();

  uint32_t idcode = dap_read_word(DBG_IDCODE);
  target_find_device(devices, idcode, 0xFFFF, "DBG_IDCODE");

  target_options = *options;

  int32_t flash_size = static_cast<int32_t>(dap_read_word(FLASH_SIZE_KB) & 0xFF) * 1024;
  target_check_flash(&target_options, FLASH_ADDR, flash_size, FLASH_PAGE_SIZE);

  uint32_t option_word = dap_read_word(OPTION_WORD);
  if ((option_word & 0xFF) != RDP_LEVEL_0 && !options->unlock) error_exit("target is locked, unlock is necessary");

  st_flash_unlock(FLASH_KEYR, FLASH_OPTKEYR, FLASH_CR);
  st_flash_clear_errors(flash, FLASH_SR_OPTVERR);
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

void target_erase() {
  st_flash_erase(flash, FLASH_CR_MER1, MASS_ERASE_TIMEOUT_MS, "mass erase");
  dap_write_word(FLASH_CR, 0);
}

void target_lock() { error_exit("target_lock() is not implemented yet"); }

void target_unlock() { error_exit("target_unlock() is not implemented yet"); }

void target_program() {
  uint32_t pages = (static_cast<uint32_t>(target_options.file_size) + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE;
  uint32_t page = static_cast<uint32_t>(target_options.offset) / FLASH_PAGE_SIZE;
  uint32_t addr = FLASH_ADDR + static_cast<uint32_t>(target_options.offset);
  const uint8_t *data = target_options.file_data;

  for (uint32_t i = 0; i < pages; i++) {
    st_flash_erase(flash, (page << FLASH_CR_PNB_SHIFT) | FLASH_CR_PER, PAGE_TIMEOUT_MS, "page erase");
    st_flash_write_page(flash, addr, data, FLASH_PAGE_SIZE, FLASH_BLOCK_SIZE);
    progress_bytes(FLASH_PAGE_SIZE);
    verbose(".");
    st_flash_wait(flash, PAGE_TIMEOUT_MS, "page programming");

    page++;
    addr += FLASH_PAGE_SIZE;
    data += FLASH_PAGE_SIZE;
  }

  if (pages > 0) {
    st_flash_end_programming(flash, FLASH_ACR, FLASH_ACR_EMPTY, FLASH_ADDR);
  } else {
    dap_write_word(FLASH_CR, 0);
  }
}

void target_verify() { st_verify(FLASH_ADDR, target_options, FLASH_BLOCK_SIZE, FLASH_PAGE_SIZE); }

void target_read() { st_read(FLASH_ADDR, target_options, FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE); }

int target_fuse_read(int, uint8_t *) { error_exit("target_fuse_read() is not implemented yet"); }

void target_fuse_write(int, uint8_t *) { error_exit("target_fuse_write() is not implemented yet"); }

const char *target_enumerate(int i) { return target_device_family(devices, i); }

const char target_help[] =
    "Fuses:\n"
    "  The option bytes are represented by the following sections (32-bits each):\n"
    "    0 - OPTR (option register)\n"
    "    1 - PCROP1ASR (PCROP area A start address register)\n"
    "    2 - PCROP1AER (PCROP area A end address register)\n"
    "    3 - PCROP1BSR (PCROP area B start address register)\n"
    "    4 - PCROP1BER (PCROP area B end address register)\n"
    "    5 - WRP1AR (WRP area A address register)\n"
    "    6 - WRP1BR (WRP area B address register)\n"
    "    7 - SECR (security register)\n";

}  // namespace

const target_ops_t target_st_stm32g0_ops = {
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
