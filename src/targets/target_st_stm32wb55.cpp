// STM32WB55/35 (Cortex-M4 with the wireless Cortex-M0+): connected under reset, identified by
// DBGMCU_IDCODE, every operation limited to the flash below the secure area that FLASH_SFR's
// SFSA starts, erased page by page there, programmed in two passes (erase, then write).
#include <cstdint>

#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "st_common.h"
#include "target.h"
#include "progress.h"

namespace {

struct device_t {
  uint32_t id;         // low 12 bits of DBGMCU_IDCODE
  const char *family;  // the name -t accepts
  const char *name;    // printed at selection
};

constexpr device_t devices[] = {
    {0x495, "stm32wb55", "STM32WB55/35"},
};

constexpr uint32_t FLASH_ADDR = 0x08000000;
constexpr int32_t FLASH_PAGE_SIZE = 4096;
constexpr int32_t FLASH_BLOCK_SIZE = 512;  // bytes per block transfer
constexpr int32_t DOT_EVERY = 16384;       // bytes per progress dot of verify and read
constexpr uint32_t PAGES_PER_DOT = 4;      // pages per progress dot of program

constexpr uint32_t FLASH_ACR = 0x58004000;
constexpr uint32_t FLASH_KEYR = 0x58004008;
constexpr uint32_t FLASH_OPTKEYR = 0x5800400C;
constexpr uint32_t FLASH_SR = 0x58004010;
constexpr uint32_t FLASH_CR = 0x58004014;
constexpr uint32_t FLASH_OPTR = 0x58004020;
constexpr uint32_t FLASH_SFR = 0x58004080;
constexpr uint32_t DBGMCU_IDCODE = 0xE0042000;
constexpr uint32_t FLASH_SIZE_KB = 0x1FFF75E0;

constexpr uint32_t FLASH_SR_BUSY = 0x00050000;  // BSY and CFGBSY
constexpr uint32_t FLASH_SR_OPTVERR = 1u << 15;
constexpr uint32_t FLASH_SR_ERRORS = 0xC3FA;    // OPTVERR RDERR FASTERR MISSERR PGSERR SIZERR PGAERR WRPERR PROGERR OPERR

// RM0434, FLASH_ACR (section 3.10.1): EMPTY, latched at the option load as on the STM32G0.
constexpr uint32_t FLASH_ACR_EMPTY = 1u << 16;

constexpr uint32_t FLASH_CR_PER = 1u << 1;
constexpr int FLASH_CR_PNB_SHIFT = 3;

constexpr uint32_t FLASH_SFR_FSD = 1u << 8;
constexpr uint32_t RDP_LEVEL_0 = 0xAA;

// The datasheet gives 25 ms at most for a page erase and about 0.1 ms for a double word, so the
// wait after a page erase or after the last double word of a page ends well within 5 s unless
// the controller is dead.
constexpr int32_t PAGE_TIMEOUT_MS = 5000;

target_options_t target_options;
int32_t target_flash_size;

constexpr st_flash_t flash = {.sr = FLASH_SR, .cr = FLASH_CR, .sr_busy = FLASH_SR_BUSY, .sr_errors = FLASH_SR_ERRORS};

void erase_page(uint32_t page) {
  st_flash_erase(flash, (page << FLASH_CR_PNB_SHIFT) | FLASH_CR_PER, PAGE_TIMEOUT_MS, "page erase");
}

void target_select(target_options_t *options) {
  st_connect_under_reset();

  uint32_t idcode = dap_read_word(DBGMCU_IDCODE);
  target_find_device(devices, idcode, 0xFFF, "DBGMCU_IDCODE");

  target_options = *options;

  int32_t total_size = static_cast<int32_t>(dap_read_word(FLASH_SIZE_KB) & 0xFFFF) * 1024;
  verbose("Total flash size: %d bytes\n", total_size);

  uint32_t sfr = dap_read_word(FLASH_SFR);
  if (sfr & FLASH_SFR_FSD) {
    target_flash_size = total_size;
  } else {
    target_flash_size = static_cast<int32_t>(sfr & 0xFF) * FLASH_PAGE_SIZE;
    verbose("Accessible due to SFSA: %d bytes\n", target_flash_size);
  }

  target_check_flash(&target_options, FLASH_ADDR, target_flash_size, FLASH_PAGE_SIZE);

  uint32_t optr = dap_read_word(FLASH_OPTR);
  if ((optr & 0xFF) != RDP_LEVEL_0 && !options->unlock) error_exit("target is locked, unlock is necessary");

  st_flash_write_keys(FLASH_KEYR, FLASH_OPTKEYR);
  dap_write_word(FLASH_CR, 0);
  st_flash_clear_errors(flash, FLASH_SR_OPTVERR);
  check(dap_read_word(FLASH_CR) == 0, "Failed to unlock the flash for write operation. Try to power cycle the target.");
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

// Page by page below the secure area: the secure pages are never addressed.
void target_erase() {
  for (uint32_t page = 0; page < static_cast<uint32_t>(target_flash_size / FLASH_PAGE_SIZE); page++) erase_page(page);
  dap_write_word(FLASH_CR, 0);
}

void target_lock() { error_exit("target_lock() is not implemented yet"); }

void target_unlock() { error_exit("target_unlock() is not implemented yet"); }

void target_program() {
  uint32_t pages = (static_cast<uint32_t>(target_options.file_size) + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE;
  uint32_t first = static_cast<uint32_t>(target_options.offset) / FLASH_PAGE_SIZE;

  if (pages > 0) {
    for (uint32_t i = 0; i < pages; i++) {
      erase_page(first + i);
      if (i % PAGES_PER_DOT == 0) verbose(".");
    }
  }
  verbose(",");

  for (uint32_t i = 0; i < pages; i++) {
    uint32_t addr = FLASH_ADDR + static_cast<uint32_t>(target_options.offset) + i * FLASH_PAGE_SIZE;
    const uint8_t *data = target_options.file_data + i * FLASH_PAGE_SIZE;
    st_flash_write_page(flash, addr, data, FLASH_PAGE_SIZE, FLASH_BLOCK_SIZE);
    progress_bytes(FLASH_PAGE_SIZE);
    if (i % PAGES_PER_DOT == 0) verbose(".");
    st_flash_wait(flash, PAGE_TIMEOUT_MS, "page programming");
  }

  if (pages > 0) {
    st_flash_end_programming(flash, FLASH_ACR, FLASH_ACR_EMPTY, FLASH_ADDR);
  } else {
    dap_write_word(FLASH_CR, 0);
  }
}

void target_verify() { st_verify(FLASH_ADDR, target_options, FLASH_BLOCK_SIZE, DOT_EVERY); }

void target_read() { st_read(FLASH_ADDR, target_options, FLASH_BLOCK_SIZE, DOT_EVERY); }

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
    "    7 - IPCCBR (IPCC mailbox data buffer address register)\n"
    "    8 - SFR (Secure flash memory start address register)\n"
    "    9 - SRRVR (Secure SRAM2 start address and CPU2 reset vector register)\n";

}  // namespace

const target_ops_t target_st_stm32wb55_ops = {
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
