/*
 * Carries out the connect, unlock, erase, program and option-reload sequences of ST-style flash
 * controllers as debug-port reads and writes. Register addresses and bit masks come from the
 * caller, singly or in an st_flash_t. Calls ending in _req queue requests, dap_transfer() sends
 * them, and dap_get_response() picks a result by its position in that queue, so adding or moving a
 * request shifts the indexes. The only state kept here is the flag that limits the option warning
 * to once per run.
 */
#include "st_common.h"

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "flash_blocks.h"
#include "target_wait.h"

namespace {

// Time for the chip to come out of reset and reach its reset vector.
constexpr int32_t RESET_RELEASE_MS = 10;

}  // namespace

void st_connect_under_reset() {
  dap_disconnect();
  dap_connect(DAP_INTERFACE_SWD);
  dap_reset_pin(0);
  dap_reset_link();
  // The catch must be armed while reset is still held low; armed after the release, it could come
  // too late to stop the firmware.
  cortex_m_halt_at_reset();
  dap_reset_pin(1);
  sleep_ms(RESET_RELEASE_MS);
}

void st_release() { cortex_m_run_from_reset(); }

void st_flash_write_keys(uint32_t keyr, uint32_t optkeyr) {
  dap_write_word(keyr, ST_FLASH_KEY1);
  dap_write_word(keyr, ST_FLASH_KEY2);
  dap_write_word(optkeyr, ST_OPTION_KEY1);
  dap_write_word(optkeyr, ST_OPTION_KEY2);
}

void st_flash_unlock(uint32_t keyr, uint32_t optkeyr, uint32_t cr) {
  st_flash_write_keys(keyr, optkeyr);
  dap_write_word(cr, 0);
  check(dap_read_word(cr) == 0, "Failed to unlock the flash for write operation. Try to power cycle the target.");
}

void st_flash_wait(uint32_t sr, const char *sr_name, uint32_t busy_mask, uint32_t error_mask,
                   int32_t timeout_ms, const char *what) {
  target_wait(sr, 4, busy_mask, 0, timeout_ms, what);
  // Error flags are judged on a fresh read, taken once the operation has ended.
  uint32_t status = dap_read_word(sr);
  if (status & error_mask) error_exit("flash operation failed. %s = 0x%08x", sr_name, status);
}

// The probe waits for the busy bits: one exchange, the status read behind the wait in it.
void st_flash_wait(const st_flash_t &flash, int32_t timeout_ms, const char *what) {
  st_flash_wait_req(flash, timeout_ms, what);
  dap_transfer();
  // Response 0 belongs to the busy wait, response 1 to the status read.
  st_flash_check(flash, dap_get_response(1));
}

void st_flash_wait_req(const st_flash_t &flash, int32_t timeout_ms, const char *what) {
  dap_read_word_match_req(flash.sr, flash.sr_busy, 0, timeout_ms, what);
  dap_read_word_req(flash.sr);
}

void st_flash_check(const st_flash_t &flash, uint32_t status) {
  if (status & flash.sr_errors) error_exit("flash operation failed. FLASH_SR = 0x%08x", status);
}

// The selection, the start and the probe's wait for the end in one exchange.
void st_flash_erase(const st_flash_t &flash, uint32_t bits, int32_t timeout_ms, const char *what) {
  dap_write_word_req(flash.cr, bits);
  dap_write_word_req(flash.cr, bits | ST_FLASH_CR_STRT);
  st_flash_wait_req(flash, timeout_ms, what);
  dap_transfer();
  // Two control writes (0 and 1) and the wait (2) come first, so the status is response 3.
  st_flash_check(flash, dap_get_response(3));
}

void st_flash_write_page(const st_flash_t &flash, uint32_t addr, const uint8_t *data, uint32_t page_size,
                         uint32_t block_size) {
  dap_write_word(flash.cr, ST_FLASH_CR_PG);
  // page_size must be a multiple of block_size: 2048 by 256 makes eight blocks, but 2048 by 768
  // would make three and run on to byte 2304. PG stays set afterwards, until a later write to the
  // control register.
  for (uint32_t b = 0; b < page_size; b += block_size)
    dap_write_block(addr + b, data + b, static_cast<int>(block_size));
}

void st_flash_clear_errors(const st_flash_t &flash, uint32_t optverr) {
  // The read is queued ahead of the clearing write, which would otherwise wipe the OPTVERR flag
  // tested below.
  dap_read_word_req(flash.sr);
  dap_write_word_req(flash.sr, flash.sr_errors);
  dap_transfer();
  uint32_t status = dap_get_response(0);
  if (status & optverr)
    warning("FLASH_SR = 0x%08x: OPTVERR says the last option load found an error, so the option bytes may not be "
            "what they seem",
            status);
}

void st_flash_end_programming(const st_flash_t &flash, uint32_t acr, uint32_t empty, uint32_t flash_addr) {
  dap_write_word_req(flash.cr, 0);
  dap_read_word_req(acr);
  dap_read_word_req(flash_addr);
  dap_transfer();
  uint32_t value = dap_get_response(1);
  // A first word of 0xFFFFFFFF counts as unprogrammed and leaves EMPTY set. Writing back the value
  // read, less that bit, preserves the other ACR settings.
  if ((value & empty) && dap_get_response(2) != 0xFFFFFFFF) dap_write_word(acr, value & ~empty);
}

int st_fuse_read_stored(const st_option_section_t *sections, int count, int section, uint8_t *data) {
  if (section < 0 || section >= count) return 0;
  uint32_t value = dap_read_word(sections[section].stored);
  // A stored word 0x11223344 becomes the bytes 44 33 22 11, so data needs room for four.
  for (int i = 0; i < 4; i++) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return 4;
}

void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every) {
  st_verify(base, options, block_size, dot_every, st_dots::at_multiple);
}

void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots) {
  flash_verify_blocks(options, base, base, block_size, dot_every, dots);
}

void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every) {
  st_read(base, options, block_size, dot_every, st_dots::at_multiple);
}

void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots) {
  // A size of 1000 with 256-byte blocks leaves 232 over and fails this check before the read
  // begins.
  ALWAYS_ASSERT(options.size % block_size == 0);
  flash_read_blocks(options, base, block_size, dot_every, dots);
}

namespace {

bool options_changed_warned = false;

}  // namespace

void st_options_changed_reset() { options_changed_warned = false; }

void st_options_changed_warning() {
  if (options_changed_warned) return;
  options_changed_warned = true;
  warning("the new option bytes take effect at the next power-on or option reload");
}

void st_reload_options(uint32_t cr, uint32_t obl_launch, void (*open_controller)()) {
  // The chip resets after the write's data phase and its debug port with it: what fails from
  // there until the link is up again is that reset.
  dap_write_word_resetting(cr, obl_launch);
  st_connect_under_reset();
  // Runs last because it needs the link restored, and the reset has undone the controller's
  // earlier unlocking.
  open_controller();
}
