#include "flash_blocks.h"

#include "console.h"
#include "dap/dap.h"
#include "progress.h"

namespace {

// Whether a dot follows the block that starts at done bytes.
bool dot_after(int32_t done, int32_t block_size, int32_t dot_every, flash_dots dots) {
  int32_t counted = dots == flash_dots::at_multiple ? done + block_size : done;
  return counted % dot_every == 0;
}

}  // namespace

void flash_verify_blocks(const target_options_t &options, uint32_t read_base, uint32_t shown_base, int32_t block_size,
                         int32_t dot_every, flash_dots dots) {
  uint8_t *buf = static_cast<uint8_t *>(buf_alloc(block_size));
  uint32_t offset = static_cast<uint32_t>(options.offset);
  int32_t remaining = options.file_size;

  for (int32_t i = 0; remaining > 0; i += block_size) {
    dap_read_block(read_base + offset + static_cast<uint32_t>(i), buf, block_size);
    int32_t n = remaining < block_size ? remaining : block_size;
    for (int32_t j = 0; j < n; j++) {
      if (buf[j] != options.file_data[i + j]) {
        verbose("\nat address 0x%x expected 0x%02x, read 0x%02x\n", shown_base + offset + static_cast<uint32_t>(i + j),
                options.file_data[i + j], buf[j]);
        buf_free(buf);
        error_exit("verification failed");
      }
    }
    remaining -= n;
    progress_bytes(block_size);
    if (dot_after(i, block_size, dot_every, dots)) verbose(".");
  }

  buf_free(buf);
}

void flash_read_blocks(const target_options_t &options, uint32_t read_base, int32_t block_size, int32_t dot_every,
                       flash_dots dots) {
  uint32_t addr = read_base + static_cast<uint32_t>(options.offset);
  for (int32_t i = 0; i < options.size; i += block_size) {
    dap_read_block(addr + static_cast<uint32_t>(i), &options.file_data[i], block_size);
    progress_bytes(block_size);
    if (dot_after(i, block_size, dot_every, dots)) verbose(".");
  }
  save_file(options.file_name, options.file_data, options.size);
}
