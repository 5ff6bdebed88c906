#include "flash_blocks.h"

#include <cstring>

#include "console.h"
#include "dap/dap.h"
#include "progress.h"

namespace {

// Whether a dot follows the block that starts at done bytes.
bool dot_after(int32_t done, int32_t block_size, int32_t dot_every, flash_dots dots) {
  // With 256-byte blocks and dot_every 1024, at_multiple puts a dot after the block at 768 (768 +
  // 256 = 1024), the other style after the blocks at 0 and 1024.
  int32_t counted = dots == flash_dots::at_multiple ? done + block_size : done;
  return counted % dot_every == 0;
}

}  // namespace

namespace {

// What the blocks of a verify are compared with, as they arrive.
struct verify_t {
  const target_options_t &options;
  uint32_t shown_base;
  int32_t block_size;
  int32_t dot_every;
  flash_dots dots;
};

void verify_block(void *context, int i, const uint8_t *buf, int size) {
  const verify_t &v = *static_cast<const verify_t *>(context);
  int32_t remaining = v.options.file_size - i;
  int32_t n = remaining < size ? remaining : size;
  for (int32_t j = 0; j < n; j++) {
    if (buf[j] != v.options.file_data[i + j]) {
      verbose("\nat address 0x%x expected 0x%02x, read 0x%02x\n",
              v.shown_base + static_cast<uint32_t>(v.options.offset) + static_cast<uint32_t>(i + j),
              v.options.file_data[i + j], buf[j]);
      error_exit("verification failed");
    }
  }
  progress_bytes(v.block_size);
  if (dot_after(i, v.block_size, v.dot_every, v.dots)) verbose(".");
}

// Where the blocks of a read go, as they arrive.
struct read_t {
  const target_options_t &options;
  int32_t block_size;
  int32_t dot_every;
  flash_dots dots;
};

void read_block(void *context, int i, const uint8_t *buf, int size) {
  const read_t &r = *static_cast<const read_t *>(context);
  memcpy(&r.options.file_data[i], buf, static_cast<size_t>(size));
  progress_bytes(r.block_size);
  if (dot_after(i, r.block_size, r.dot_every, r.dots)) verbose(".");
}

}  // namespace

// The blocks are read with their packets kept in flight across blocks; each is compared (or
// copied) as soon as its answers are in.
void flash_verify_blocks(const target_options_t &options, uint32_t read_base, uint32_t shown_base, int32_t block_size,
                         int32_t dot_every, flash_dots dots) {
  verify_t v{options, shown_base, block_size, dot_every, dots};
  int32_t whole = round_up(options.file_size, block_size);
  dap_read_blocks(read_base + static_cast<uint32_t>(options.offset), whole, block_size, verify_block, &v);
}

void flash_read_range(const target_options_t &options, uint32_t read_base, int32_t block_size, int32_t dot_every,
                      flash_dots dots) {
  read_t r{options, block_size, dot_every, dots};
  dap_read_blocks(read_base + static_cast<uint32_t>(options.offset), options.size, block_size, read_block, &r);
}

void flash_read_blocks(const target_options_t &options, uint32_t read_base, int32_t block_size, int32_t dot_every,
                       flash_dots dots) {
  flash_read_range(options, read_base, block_size, dot_every, dots);
  save_file(options.file_name, options.file_data, options.size);
}
