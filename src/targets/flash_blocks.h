// The block-wise verify and read of a memory-mapped flash that most drivers share: the range of
// the options read back block by block, compared with the image or saved to the file, with
// progress dots.
#pragma once

#include <cstdint>

#include "target.h"

// Where the progress dots fall: when the bytes done so far, in whole blocks, are a multiple of
// dot_every, or after each block that starts at such a multiple (after the first block, then
// every dot_every bytes).
enum class flash_dots { at_multiple, after_block_at_multiple };

// Compares file_size bytes of the flash at read_base + offset with file_data, block_size bytes
// per block read. At the first difference the detail line (verbose; its address is shown_base +
// offset + the byte's index) and "verification failed".
void flash_verify_blocks(const target_options_t &options, uint32_t read_base, uint32_t shown_base, int32_t block_size,
                         int32_t dot_every, flash_dots dots);

// Reads size bytes of the flash at read_base + offset into file_data, block_size bytes per block
// read (flash_read_range), and saves them to file_name (flash_read_blocks).
void flash_read_range(const target_options_t &options, uint32_t read_base, int32_t block_size, int32_t dot_every,
                      flash_dots dots);
void flash_read_blocks(const target_options_t &options, uint32_t read_base, int32_t block_size, int32_t dot_every,
                       flash_dots dots);
