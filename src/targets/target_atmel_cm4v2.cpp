// Driver for the Cortex-M4F SAM D51, E51, E53 and E54. The Device Service Unit (DSU) identifies
// the chip, reports its protection and runs the chip erase (which is also the unlock); the
// NVMCTRL of this generation erases 8 KB blocks, writes 512-byte pages from an explicitly
// committed page buffer and writes the 512-byte User Page, the one fuse section, in 16-byte
// quad-words.
#include <cstdint>
#include <span>

#include "atmel_common.h"
#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "target.h"
#include "progress.h"

namespace {

// One row of the device table: id is DSU_DID with the revision (bits 11:8) cleared; family is
// the name -t accepts; name is printed at selection; flash_size is the main flash in bytes.
struct device_t {
  uint32_t id;
  const char *family;
  const char *name;
  uint32_t flash_size;
};

constexpr device_t devices[] = {
    {0x61810003, "same51", "SAM E51J18A", 256 * 1024},
    {0x61810001, "same51", "SAM E51N19A", 512 * 1024},
    {0x61810002, "same51", "SAM E51J19A", 512 * 1024},
    {0x61810000, "same51", "SAM E51N20A", 1024 * 1024},
    {0x61810004, "same51", "SAM E51J20A", 1024 * 1024},
    {0x60060006, "samd51", "SAM D51J18A", 256 * 1024},
    {0x60060008, "samd51", "SAM D51G18A", 256 * 1024},
    {0x60060001, "samd51", "SAM D51P19A", 512 * 1024},
    {0x60060003, "samd51", "SAM D51N19A", 512 * 1024},
    {0x60060005, "samd51", "SAM D51J19A", 512 * 1024},
    {0x60060007, "samd51", "SAM D51G19A", 512 * 1024},
    {0x60060000, "samd51", "SAM D51P20A", 1024 * 1024},
    {0x60060002, "samd51", "SAM D51N20A", 1024 * 1024},
    {0x60060004, "samd51", "SAM D51J20A", 1024 * 1024},
    {0x61830006, "same53", "SAM E53J18A", 256 * 1024},
    {0x61830003, "same53", "SAM E53N19A", 512 * 1024},
    {0x61830005, "same53", "SAM E53J19A", 512 * 1024},
    {0x61830002, "same53", "SAM E53N20A", 1024 * 1024},
    {0x61830004, "same53", "SAM E53J20A", 1024 * 1024},
    {0x61840001, "same54", "SAM E54P19A", 512 * 1024},
    {0x61840003, "same54", "SAM E54N19A", 512 * 1024},
    {0x61840000, "same54", "SAM E54P20A", 1024 * 1024},
    {0x61840002, "same54", "SAM E54N20A", 1024 * 1024},
};

// Geometry shared by every device of the table.
constexpr int32_t FLASH_BLOCK_SIZE = 8192;  // the unit of erase; offset and size come in these
constexpr int32_t FLASH_PAGE_SIZE = 512;    // the unit of programming
constexpr int32_t PAGES_PER_BLOCK = FLASH_BLOCK_SIZE / FLASH_PAGE_SIZE;
constexpr uint32_t USER_PAGE_ADDR = 0x00804000;
constexpr int32_t USER_PAGE_SIZE = 512;
constexpr int32_t QUAD_WORD_SIZE = 16;

// NVMCTRL.
constexpr uint32_t NVMCTRL_CTRLA = 0x41004000;
constexpr uint32_t NVMCTRL_CTRLB = 0x41004004;
constexpr uint32_t NVMCTRL_INTFLAG = 0x41004010;
constexpr uint32_t NVMCTRL_STATUS = 0x41004012;
constexpr uint32_t NVMCTRL_ADDR = 0x41004014;
constexpr uint32_t NVMCTRL_STATUS_READY = 0x0001;
// INTFLAG error bits: ADDRE (1), PROGE (2), LOCKE (3), NVME (6).
constexpr uint32_t NVMCTRL_INTFLAG_ERRORS = 0x004E;
constexpr const char *INTFLAG_BITS[] = {nullptr, "ADDRE", "PROGE", "LOCKE", nullptr, nullptr, "NVME"};
// Both cache-disable bits, manual power-reduction mode, manual write mode (a page is written
// only by WP), automatic wait states.
constexpr uint32_t NVMCTRL_CTRLA_PROGRAM = 0xC0C4;

constexpr uint32_t NVMCTRL_CMD_EP = NVMCTRL_CMDEX | 0x00;   // erase the page at ADDR (User Page)
constexpr uint32_t NVMCTRL_CMD_EB = NVMCTRL_CMDEX | 0x01;   // erase the block at ADDR
constexpr uint32_t NVMCTRL_CMD_WP = NVMCTRL_CMDEX | 0x03;   // write the page buffer to the page
constexpr uint32_t NVMCTRL_CMD_WQW = NVMCTRL_CMDEX | 0x04;  // write one quad-word of the buffer
constexpr uint32_t NVMCTRL_CMD_UR = NVMCTRL_CMDEX | 0x12;   // unlock the lock region of ADDR
constexpr uint32_t NVMCTRL_CMD_PBC = NVMCTRL_CMDEX | 0x15;  // clear the page buffer
constexpr uint32_t NVMCTRL_CMD_SSB = NVMCTRL_CMDEX | 0x16;  // set the security bit

// A block erase, a page write and a quad-word write each take milliseconds at most (SAM D5x
// datasheet, NVM characteristics); 5 s means the controller is dead, not slow.
constexpr int32_t NVM_TIMEOUT_MS = 5000;
// The probe repeats a READY read 4096 times before the engine sends it again: one read is about
// 50 SWD clock cycles, 3.1 us at the default 16 MHz, so they span some 13 ms, beyond a block
// erase (the longest command of programming, milliseconds). A controller still busy after them
// costs one more exchange, not an error.
constexpr int NVM_MATCH_RETRIES = 4096;

constexpr atmel_nvm_t nvm = {
    .command_addr = NVMCTRL_CTRLB,
    .addr_addr = NVMCTRL_ADDR,
    .addr_shift = 0,
    .status_addr = NVMCTRL_STATUS,
    .status_width = 2,
    .ready_mask = NVMCTRL_STATUS_READY,
    .flag_addr = NVMCTRL_INTFLAG,
    .flag_width = 2,
    .error_mask = NVMCTRL_INTFLAG_ERRORS,
    .flag_name = "INTFLAG",
    .bit_names = INTFLAG_BITS,
    .timeout_ms = NVM_TIMEOUT_MS,
    .match_retries = NVM_MATCH_RETRIES,
};

const char target_help[] =
    "Fuses:\n"
    "  This device has one fuses section, which represents a complete User Row (512 bytes).\n";

target_options_t target_options;

void target_select(target_options_t *options) {
  atmel_dsu_select(std::span<const device_t>(devices), options, target_options, FLASH_BLOCK_SIZE);
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

// The DSU chip erase: clears the main flash and the security bit, so it is the unlock too. The
// firmware can lock it (NVMCTRL CELCK), which DSU STATUSB.CELCK reports.
void target_erase() { atmel_dsu_chip_erase(DSU_STATUSB_CELCK); }

// Every command before has been waited for, so SSB finds the controller ready; the lock is
// reported only once SSB has completed without error.
void target_lock() { atmel_nvm_command(nvm, NVMCTRL_CMD_SSB, 0, "NVMCTRL set security bit", false); }

// Unlocks and erases each 8 KB block of the range, then writes its 16 pages through the page
// buffer, each committed by WP. Blocks outside the range are not touched. The controller ignores
// a command written while it is busy and stalls page buffer writes until it is ready, so every
// command and every page's data waits, on the probe, for READY after the command before it;
// each page's commands, waits and data go in one transfer, its error bits checked in order.
void target_program() {
  uint32_t offset = static_cast<uint32_t>(target_options.offset);
  int32_t blocks = (target_options.file_size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;

  dap_write_half(NVMCTRL_CTRLA, NVMCTRL_CTRLA_PROGRAM);
  atmel_nvm_batch_t batch = atmel_nvm_batch(nvm);
  for (int32_t block = 0; block < blocks; block++) {
    uint32_t block_addr = offset + static_cast<uint32_t>(block * FLASH_BLOCK_SIZE);
    if (block == 0) atmel_nvm_batch_wait(batch, "NVMCTRL operation before programming", block_addr);
    atmel_nvm_batch_command(batch, NVMCTRL_CMD_UR, block_addr);
    atmel_nvm_batch_wait(batch, "NVMCTRL region unlock", block_addr);
    atmel_nvm_batch_command(batch, NVMCTRL_CMD_EB, block_addr);
    atmel_nvm_batch_wait(batch, "NVMCTRL block erase", block_addr);
    for (int32_t page = 0; page < PAGES_PER_BLOCK; page++) {
      uint32_t page_addr = block_addr + static_cast<uint32_t>(page * FLASH_PAGE_SIZE);
      const uint8_t *data = &target_options.file_data[page_addr - offset];
      atmel_nvm_batch_command(batch, NVMCTRL_CMD_PBC, page_addr);
      atmel_nvm_batch_wait(batch, "NVMCTRL page buffer clear", page_addr);
      atmel_nvm_batch_write_data(batch, page_addr, data, FLASH_PAGE_SIZE);
      atmel_nvm_batch_command(batch, NVMCTRL_CMD_WP, page_addr);
      atmel_nvm_batch_wait(batch, "NVMCTRL page write", page_addr);
      atmel_nvm_batch_send(batch);
      progress_bytes(FLASH_PAGE_SIZE);
    }
    verbose(".");
  }
}

void target_verify() { atmel_verify(target_options, FLASH_PAGE_SIZE, 1); }

void target_read() { atmel_read(target_options, FLASH_PAGE_SIZE, 1); }

// Section 0 is the User Page.
int target_fuse_read(int section, uint8_t *data) {
  if (section > 0) return 0;
  dap_read_block(USER_PAGE_ADDR, data, USER_PAGE_SIZE);
  return USER_PAGE_SIZE;
}

// Erases the User Page and writes it back one quad-word at a time.
void target_fuse_write(int section, uint8_t *data) {
  check(section == 0, "internal: incorrect section index in target_fuse_write()");
  atmel_nvm_command(nvm, NVMCTRL_CMD_EP, USER_PAGE_ADDR, "NVMCTRL User Page erase");
  atmel_nvm_command(nvm, NVMCTRL_CMD_PBC, USER_PAGE_ADDR, "NVMCTRL page buffer clear");
  for (int32_t q = 0; q < USER_PAGE_SIZE / QUAD_WORD_SIZE; q++) {
    uint32_t addr = USER_PAGE_ADDR + static_cast<uint32_t>(q * QUAD_WORD_SIZE);
    dap_write_block(addr, &data[q * QUAD_WORD_SIZE], QUAD_WORD_SIZE);
    atmel_nvm_command(nvm, NVMCTRL_CMD_WQW, addr, "NVMCTRL User Page quad-word write");
  }
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

}  // namespace

const target_ops_t target_atmel_cm4v2_ops = {
    .select = target_select,
    .deselect = target_deselect,
    .erase = target_erase,
    .lock = target_lock,
    .unlock = target_erase,
    .program = target_program,
    .verify = target_verify,
    .read = target_read,
    .fuse_read = target_fuse_read,
    .fuse_write = target_fuse_write,
    .enumerate = target_enumerate,
    .help = target_help,
};
