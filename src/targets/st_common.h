// Sequences shared by the drivers of ST-style flash controllers: connecting under reset,
// releasing the chip into its firmware, the flash key sequences, the busy wait with its error
// check, and the block-wise verify and read of a memory-mapped flash.
#pragma once

#include <cstdint>

#include "flash_blocks.h"
#include "target.h"

// Keys of the flash key register and of the option-byte key register, in the order written.
constexpr uint32_t ST_FLASH_KEY1 = 0x45670123;
constexpr uint32_t ST_FLASH_KEY2 = 0xCDEF89AB;
constexpr uint32_t ST_OPTION_KEY1 = 0x08192A3B;
constexpr uint32_t ST_OPTION_KEY2 = 0x4C5D6E7F;

// Connects over SWD with the reset line held low, arms the reset vector catch, and lets the
// chip out of reset: the core stops at its reset vector before any firmware runs.
void st_connect_under_reset();

// A system reset without the vector catch, so that the chip starts its firmware.
void st_release();

// Writes both keys to the flash key register, then both keys to the option key register.
void st_flash_write_keys(uint32_t keyr, uint32_t optkeyr);

// The key writes, then the control register cleared and read back: a bit left set there means
// the controller stayed locked, and the run ends.
void st_flash_unlock(uint32_t keyr, uint32_t optkeyr, uint32_t cr);

// Waits until the busy bits of the status register at sr are clear (at most timeout_ms; what
// names the operation in the time-out error), reads the status once more and ends the run when
// any of error_mask is set there, naming the register by sr_name.
void st_flash_wait(uint32_t sr, const char *sr_name, uint32_t busy_mask, uint32_t error_mask,
                   int32_t timeout_ms, const char *what);

// An STM32G0/G4/WB55 flash controller as the erase and programming sequences below see it:
// FLASH_SR with its busy bits and error flags, FLASH_CR with PG (bit 0) and STRT (bit 16).
struct st_flash_t {
  uint32_t sr;
  uint32_t cr;
  uint32_t sr_busy;
  uint32_t sr_errors;
};
constexpr uint32_t ST_FLASH_CR_PG = 1u << 0;
constexpr uint32_t ST_FLASH_CR_STRT = 1u << 16;

// st_flash_wait() on the controller's FLASH_SR.
void st_flash_wait(const st_flash_t &flash, int32_t timeout_ms, const char *what);

// st_flash_wait() done by the probe, in the transfer being queued: two requests, the wait for
// the busy bits clear (the requests queued after it run only then) and the read of FLASH_SR,
// whose response the caller hands to st_flash_check() once the transfer is done.
void st_flash_wait_req(const st_flash_t &flash, int32_t timeout_ms, const char *what);
// Ends the run as st_flash_wait() does when status holds an error flag.
void st_flash_check(const st_flash_t &flash, uint32_t status);

// An erase: FLASH_CR <- bits (a page selection with PER, or the mass-erase bits), then bits with
// STRT, then the wait (what names it).
void st_flash_erase(const st_flash_t &flash, uint32_t bits, int32_t timeout_ms, const char *what);

// FLASH_CR <- PG, then page_size bytes of data block-written to addr, block_size bytes a block:
// the controller programs each double word as it arrives; the caller waits for the last.
void st_flash_write_page(const st_flash_t &flash, uint32_t addr, const uint8_t *data, uint32_t page_size,
                         uint32_t block_size);

// Clears the error flags that FLASH_SR holds from before (an operation that failed in an earlier
// run, or OPTVERR, which the chip sets at every reset after an option load that found an error):
// with them set no erase or programming starts. When optverr was among them, says so in a
// warning.
void st_flash_clear_errors(const st_flash_t &flash, uint32_t optverr);

// The end of programming: FLASH_CR <- 0. A blank chip latches FLASH_ACR EMPTY at its option
// load and then starts its system memory instead of its firmware; a system reset does not
// evaluate it again, only the next option load or power-on would. So, in the same packet, ACR
// (at acr) and the first word of the flash (at flash_addr) are read, and once that word is
// programmed EMPTY is cleared (software may), so that the reset at the end of the run starts
// the firmware.
void st_flash_end_programming(const st_flash_t &flash, uint32_t acr, uint32_t empty, uint32_t flash_addr);

// A fuse section of one option word: where the option area keeps the word stored, and the
// register that programs it.
struct st_option_section_t {
  uint32_t stored;
  uint32_t reg;
};

// The fuse read of such sections: the stored word of section (little-endian) into data, its
// size returned; 0 for a section outside the table.
int st_fuse_read_stored(const st_option_section_t *sections, int count, int section, uint8_t *data);

// Compares file_size bytes of the flash at base + offset with file_data, block_size bytes per
// block read; a "." whenever the bytes compared so far, in whole blocks, are a multiple of
// dot_every.
void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every);

// Reads size bytes of the flash at base + offset into file_data, block_size bytes per block
// read (a "." whenever the bytes read are a multiple of dot_every), and saves them to file_name.
void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every);

// Where the progress dots of st_verify and st_read fall: when the bytes done so far are a
// multiple of dot_every (the forms above), or after each block that starts at such a multiple
// (after the first block, then every dot_every bytes).
using st_dots = flash_dots;
void st_verify(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots);
void st_read(uint32_t base, const target_options_t &options, int32_t block_size, int32_t dot_every, st_dots dots);

// Option changes come into force only at the next power-on or option reload: says so once per
// run, through warning, after the first operation that changed them.
void st_options_changed_warning();
// At selection: no option change in this run yet.
void st_options_changed_reset();

// The option reload (obl_launch written to the control register at cr, which resets the chip),
// then the chip brought back under the debugger as selection does: connected under reset, halted
// at its reset vector, and its flash controller opened again by the driver's open_controller.
void st_reload_options(uint32_t cr, uint32_t obl_launch, void (*open_controller)());
