#include "st_common.h"

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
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
  uint32_t status = dap_read_word(sr);
  if (status & error_mask) error_exit("flash operation failed. %s = 0x%08x", sr_name, status);
}

void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every) {
  st_verify(base, options, block_size, dot_every, st_dots::at_multiple);
}

void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots) {
  uint8_t *buf = static_cast<uint8_t *>(buf_alloc(block_size));
  uint32_t addr = base + static_cast<uint32_t>(options.offset);
  int32_t remaining = options.file_size;
  int32_t i = 0;

  while (remaining > 0) {
    dap_read_block(addr + static_cast<uint32_t>(i), buf, block_size);
    int32_t n = remaining < block_size ? remaining : block_size;

    for (int32_t j = 0; j < n; j++) {
      if (buf[j] != options.file_data[i + j]) {
        verbose("\nat address 0x%x expected 0x%02x, read 0x%02x\n", addr + static_cast<uint32_t>(i + j),
                options.file_data[i + j], buf[j]);
        buf_free(buf);
        error_exit("verification failed");
      }
    }

    bool dot = dots == st_dots::after_block_at_multiple && i % dot_every == 0;
    i += block_size;
    remaining -= n;
    if (dots == st_dots::at_multiple && i % dot_every == 0) dot = true;
    if (dot) verbose(".");
  }

  buf_free(buf);
}

void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every) {
  st_read(base, options, block_size, dot_every, st_dots::at_multiple);
}

void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots) {
  ALWAYS_ASSERT(options.size % block_size == 0);
  uint32_t addr = base + static_cast<uint32_t>(options.offset);

  for (int32_t i = 0; i < options.size; i += block_size) {
    dap_read_block(addr + static_cast<uint32_t>(i), &options.file_data[i], block_size);
    int32_t done = dots == st_dots::at_multiple ? i + block_size : i;
    if (done % dot_every == 0) verbose(".");
  }

  save_file(options.file_name, options.file_data, options.size);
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
  dap_write_word(cr, obl_launch);
  st_connect_under_reset();
  open_controller();
}
