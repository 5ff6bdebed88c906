// Nuvoton M480 (Cortex-M4): connected under reset, identified by SYS_PDID; every flash
// operation is an In-System Programming (ISP) command of the flash memory controller, started by
// FMC_ISPTRG. Erase by banks, programming page by page with the multi-word program command, the
// User Configuration words CONFIG0 to CONFIG3 as fuses, the security lock in CONFIG0 bit 1 and
// the whole-chip erase to release it.
#include <cstdint>
#include <iterator>

#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "le_bytes.h"
#include "st_common.h"
#include "target.h"
#include "target_wait.h"
#include "progress.h"

namespace {

struct device_t {
  uint32_t id;          // the whole SYS_PDID
  const char *family;   // the name -t accepts
  const char *name;     // printed at selection
  uint32_t flash_size;  // main flash in bytes
};

constexpr device_t devices[] = {
    {0x00D48410, "m480", "M484SIDAE", 0x80000},
};

constexpr uint32_t FLASH_PAGE_SIZE = 4096;  // unit of erase and programming, and block transfers
constexpr int32_t DOT_EVERY = 16384;        // read and verify print a "." per 16 KB

constexpr uint32_t SYS_PDID = 0x40000000;
constexpr uint32_t SYS_REGLCTL = 0x40000100;
constexpr uint32_t FMC_ISPCTL = 0x4000C000;
constexpr uint32_t FMC_ISPADDR = 0x4000C004;
constexpr uint32_t FMC_ISPDAT = 0x4000C008;
constexpr uint32_t FMC_ISPCMD = 0x4000C00C;
constexpr uint32_t FMC_ISPTRG = 0x4000C010;
constexpr uint32_t FMC_CHIP_ERASE_ENABLE = 0x4000C01C;  // 1 for the whole-chip erase, 0 after it
constexpr uint32_t FMC_ISPSTS = 0x4000C040;
constexpr uint32_t FMC_MPDAT0 = 0x4000C080;
constexpr uint32_t FMC_MPDAT1 = 0x4000C084;

constexpr uint32_t ISPCTL_ISP = 0x01;          // ISPEN
constexpr uint32_t ISPCTL_MAIN_UPDATE = 0x09;  // ISPEN, APUEN
constexpr uint32_t ISPCTL_CFG_UPDATE = 0x11;   // ISPEN, CFGUEN
constexpr uint32_t ISPCTL_ISPFF = 0x40;        // the fail flag; writing 1 clears it
constexpr uint32_t ISPSTS_ISPFF = 0x40;        // mirrors the fail flag
constexpr uint32_t ISPTRG_GO = 0x01;

constexpr uint32_t CMD_READ = 0x00;
constexpr uint32_t CMD_PROGRAM = 0x21;
constexpr uint32_t CMD_PAGE_ERASE = 0x22;
constexpr uint32_t CMD_BANK_ERASE = 0x23;
constexpr uint32_t CMD_CHIP_ERASE = 0x26;
constexpr uint32_t CMD_MULTI_PROGRAM = 0x61;

constexpr uint32_t CONFIG0 = 0x00300000;  // ISP address; CONFIG1 to CONFIG3 follow
constexpr int CONFIG_WORDS = 4;
constexpr uint32_t CONFIG0_LOCK = 0x00000002;  // clear: the security lock is on
// Clear: the chip shuts its SWD port at every reset, and no debugger reaches it again. Fuse
// writes keep it set unless permanent settings are allowed.
constexpr uint32_t CONFIG0_ICELOCK = 0x00000800;

// The fuse writes that no debugger can undo: the ICE lock.
constexpr target_permanent_t permanent_settings[] = {
    {0, 11, 11, 0, nullptr, "shuts the debug port for good (CONFIG0: ICELOCK clear)"},
};

// A multi-word program step writes 8 bytes; the driver queues five requests for it (address,
// two data words, trigger, the wait for the trigger to clear).
constexpr uint32_t STEP_BYTES = 8;
constexpr int STEP_REQUESTS = 5;

constexpr uint8_t REGLCTL_KEYS[] = {0x59, 0x16, 0x88};

// The controller needs these before its trigger is polled: a page erase finishes within 80 ms,
// a bank or whole-chip erase within 320 ms.
constexpr int32_t PAGE_ERASE_SLEEP_MS = 80;
constexpr int32_t BANK_ERASE_SLEEP_MS = 320;
// Limits of the polls on FMC_ISPTRG. A word program takes microseconds and a page erase 80 ms, so
// one that is not done within 5 s never will be; bank and whole-chip erases keep the 120 s bound
// of a whole-chip erase.
constexpr int32_t COMMAND_TIMEOUT_MS = 5000;
constexpr int32_t BANK_ERASE_TIMEOUT_MS = 120000;

target_options_t target_options;
device_t target_device;

// Waits for FMC_ISPTRG to clear: the command triggered last has ended.
void isp_wait(int32_t timeout_ms, const char *what) { target_wait(FMC_ISPTRG, 4, ISPTRG_GO, 0, timeout_ms, what); }

// Gives ISP the update rights an operation needs and clears a fail flag left from before, so
// that the tests after its commands tell about them alone.
void isp_enable_update(uint32_t rights) { dap_write_word(FMC_ISPCTL, rights | ISPCTL_ISPFF); }

// Sets up a command: FMC_ISPCMD, then FMC_ISPADDR.
void isp_start(uint32_t cmd, uint32_t addr) {
  dap_write_word(FMC_ISPCMD, cmd);
  dap_write_word(FMC_ISPADDR, addr);
}

// Ends the run when the controller refused or failed the last command.
void isp_check(uint32_t cmd) {
  if (dap_read_word(FMC_ISPSTS) & ISPSTS_ISPFF) error_exit("flash error while executing command 0x%02x", cmd);
}

uint32_t isp_read(uint32_t addr) {
  isp_start(CMD_READ, addr);
  dap_write_word(FMC_ISPDAT, 0);
  dap_write_word(FMC_ISPTRG, ISPTRG_GO);
  isp_wait(COMMAND_TIMEOUT_MS, "ISP read");
  return dap_read_word(FMC_ISPDAT);
}

// A word program: FMC_ISPCMD, FMC_ISPADDR, FMC_ISPDAT, the trigger, then the fail flag.
void isp_program(uint32_t addr, uint32_t value) {
  isp_start(CMD_PROGRAM, addr);
  dap_write_word(FMC_ISPDAT, value);
  dap_write_word(FMC_ISPTRG, ISPTRG_GO);
  isp_wait(COMMAND_TIMEOUT_MS, "word program");
  isp_check(CMD_PROGRAM);
}

// An erase command with the fixed sleep the controller needs before its trigger is polled.
void isp_erase(uint32_t cmd, uint32_t addr, int32_t sleep, int32_t timeout_ms, const char *what) {
  isp_start(cmd, addr);
  dap_write_word(FMC_ISPTRG, ISPTRG_GO);
  sleep_ms(sleep);
  isp_wait(timeout_ms, what);
  isp_check(cmd);
}

int target_fuse_read(int section, uint8_t *data);

void target_select(target_options_t *options) {
  st_connect_under_reset();

  uint32_t pdid = dap_read_word(SYS_PDID);
  const device_t &device = target_find_device(devices, pdid, 0xFFFFFFFF, "SYS_PDID");

  target_device = device;
  target_options = *options;
  target_check_options(&target_options, static_cast<int32_t>(target_device.flash_size), FLASH_PAGE_SIZE);

  for (uint8_t key : REGLCTL_KEYS) dap_write_word(SYS_REGLCTL, key);

  dap_write_word(FMC_ISPCTL, ISPCTL_ISP);
  uint32_t config0 = isp_read(CONFIG0);
  if (!(config0 & CONFIG0_LOCK) && !options->unlock) error_exit("target is locked, unlock is necessary");

  target_check_permanent_fuses(target_options.fuse_cmd, target_fuse_read, permanent_settings,
                               static_cast<int>(std::size(permanent_settings)));
}

void target_deselect() {
  st_release();
  target_free_options(&target_options);
}

void target_erase() {
  isp_enable_update(ISPCTL_MAIN_UPDATE);
  isp_erase(CMD_BANK_ERASE, 0, BANK_ERASE_SLEEP_MS, BANK_ERASE_TIMEOUT_MS, "bank erase");
  isp_erase(CMD_BANK_ERASE, target_device.flash_size / 2, BANK_ERASE_SLEEP_MS, BANK_ERASE_TIMEOUT_MS, "bank erase");
}

void target_lock() {
  isp_enable_update(ISPCTL_CFG_UPDATE);
  // CONFIG0 as it is with the lock bit cleared: programming only clears bits, so the other bits
  // keep their values, and the result equals the data whatever CONFIG0 held (all ones but the
  // lock bit would leave a result other than its data on a chip with other bits cleared, which
  // the controller reports as a program fail).
  isp_program(CONFIG0, isp_read(CONFIG0) & ~CONFIG0_LOCK);
}

void target_unlock() {
  isp_enable_update(ISPCTL_MAIN_UPDATE);
  dap_write_word(FMC_CHIP_ERASE_ENABLE, 1);
  isp_erase(CMD_CHIP_ERASE, 0, BANK_ERASE_SLEEP_MS, BANK_ERASE_TIMEOUT_MS, "chip erase");
  dap_write_word(FMC_CHIP_ERASE_ENABLE, 0);
}

void target_program() {
  isp_enable_update(ISPCTL_MAIN_UPDATE);
  uint32_t pages = (static_cast<uint32_t>(target_options.file_size) + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE;
  uint32_t offset = static_cast<uint32_t>(target_options.offset);

  for (uint32_t i = 0; i < pages; i++) {
    isp_erase(CMD_PAGE_ERASE, offset + i * FLASH_PAGE_SIZE, PAGE_ERASE_SLEEP_MS, COMMAND_TIMEOUT_MS, "page erase");
    if (i % 4 == 0) verbose(".");
  }

  verbose(",");
  dap_write_word(FMC_ISPCMD, CMD_MULTI_PROGRAM);

  // Each page goes as one batch of queued requests: per 8 bytes the address, both data words,
  // the trigger and a wait for ISPGO to clear. The controller ignores writes to its ISP
  // registers while ISPGO is set, so the next step must not start before it has cleared; the
  // probe repeats the read of FMC_ISPTRG in the packet until it has, with no exchange of its
  // own. The fail flag is sticky, and the last step has ended when FMC_ISPSTS is read after it.
  uint32_t status = 0;
  for (uint32_t i = 0; i < pages; i++) {
    for (uint32_t j = i * FLASH_PAGE_SIZE; j < (i + 1) * FLASH_PAGE_SIZE; j += STEP_BYTES) {
      dap_write_word_req(FMC_ISPADDR, offset + j);
      dap_write_word_req(FMC_MPDAT0, le32_get(&target_options.file_data[j]));
      dap_write_word_req(FMC_MPDAT1, le32_get(&target_options.file_data[j + 4]));
      dap_write_word_req(FMC_ISPTRG, ISPTRG_GO);
      dap_read_word_match_req(FMC_ISPTRG, ISPTRG_GO, 0, COMMAND_TIMEOUT_MS, "multi-word program");
    }
    bool last = i + 1 == pages;
    if (last) dap_read_word_req(FMC_ISPSTS);
    dap_transfer();
    if (last) status = dap_get_response(STEP_REQUESTS * FLASH_PAGE_SIZE / STEP_BYTES);
    progress_bytes(FLASH_PAGE_SIZE);
    if (i % 4 == 0) verbose(".");
  }
  if (pages == 0) status = dap_read_word(FMC_ISPSTS);

  if (status & ISPSTS_ISPFF) error_exit("flash error");
}

void target_verify() { st_verify(0, target_options, FLASH_PAGE_SIZE, DOT_EVERY); }

void target_read() { st_read(0, target_options, FLASH_PAGE_SIZE, DOT_EVERY); }

int target_fuse_read(int section, uint8_t *data) {
  if (section < 0 || section >= CONFIG_WORDS) return 0;
  dap_write_word(FMC_ISPCTL, ISPCTL_ISP);
  uint32_t value = isp_read(CONFIG0 + 4 * static_cast<uint32_t>(section));
  le32_put(data, value);
  return 4;
}

void target_fuse_write(int section, uint8_t *data) {
  if (section < 0 || section >= CONFIG_WORDS) return;

  isp_enable_update(ISPCTL_CFG_UPDATE);

  uint32_t words[CONFIG_WORDS];
  for (int m = 0; m < CONFIG_WORDS; m++) words[m] = isp_read(CONFIG0 + 4 * static_cast<uint32_t>(m));
  words[section] = le32_get(data);
  if (!target_permanent_allowed()) words[0] |= CONFIG0_ICELOCK;

  isp_erase(CMD_PAGE_ERASE, CONFIG0, PAGE_ERASE_SLEEP_MS, COMMAND_TIMEOUT_MS, "page erase");
  for (int m = 0; m < CONFIG_WORDS; m++) isp_program(CONFIG0 + 4 * static_cast<uint32_t>(m), words[m]);
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

const char target_help[] =
    "Fuses:\n"
    "  User Configuration words are represented by the following sections (32-bits each):\n"
    "    0 - CONFIG0\n"
    "    1 - CONFIG1\n"
    "    2 - CONFIG2\n"
    "    3 - CONFIG3\n";

}  // namespace

const target_ops_t target_nu_m480_ops = {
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
