// Driver for the Cortex-M0+ chips reached through the Device Service Unit (DSU) whose flash is
// run by the SAM D21-generation NVMCTRL: SAM D09, D10, D11, D20, D21, DA1, C20, C21, L21, L22,
// R21, R30, R34, R35 and PIC32CM MC and JH. The DSU identifies the chip, reports and clears its
// protection (chip erase); NVMCTRL erases and writes the main flash in 256-byte rows through
// its page buffer (automatic page writes) and holds the User Row, the one fuse section.
#include <cstdint>
#include <cstring>
#include <span>

#include "atmel_common.h"
#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "device_table.h"
#include "target.h"
#include "target_wait.h"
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
    {0x10040007, "samd09", "SAM D09C13A", 8 * 1024},
    {0x10040000, "samd09", "SAM D09D14AM", 16 * 1024},
    {0x10020007, "samd10", "SAM D10C13A", 8 * 1024},
    {0x10020001, "samd10", "SAM D10D13AM", 8 * 1024},
    {0x10020004, "samd10", "SAM D10D13AS", 8 * 1024},
    {0x10020006, "samd10", "SAM D10C14A", 16 * 1024},
    {0x10020000, "samd10", "SAM D10D14AM", 16 * 1024},
    {0x10020003, "samd10", "SAM D10D14AS", 16 * 1024},
    {0x10020009, "samd10", "SAM D10D14AU", 16 * 1024},
    {0x10030006, "samd11", "SAM D11C14A", 16 * 1024},
    {0x10030000, "samd11", "SAM D11D14AM", 16 * 1024},
    {0x10030003, "samd11", "SAM D11D14AS", 16 * 1024},
    {0x10030009, "samd11", "SAM D11D14AU", 16 * 1024},
    {0x1000100D, "samd20", "SAM D20E15A", 32 * 1024},
    {0x1000100A, "samd20", "SAM D20E18A", 256 * 1024},
    {0x10001005, "samd20", "SAM D20G18A", 256 * 1024},
    {0x10001000, "samd20", "SAM D20J18A", 256 * 1024},
    {0x10010003, "samd21", "SAM D21J15A", 32 * 1024},
    {0x10010008, "samd21", "SAM D21G15A", 32 * 1024},
    {0x1001000D, "samd21", "SAM D21E15A", 32 * 1024},
    {0x10011021, "samd21", "SAM D21J15B", 32 * 1024},
    {0x10011024, "samd21", "SAM D21G15B", 32 * 1024},
    {0x10011027, "samd21", "SAM D21E15B", 32 * 1024},
    {0x10011056, "samd21", "SAM D21E15BU", 32 * 1024},
    {0x1001103F, "samd21", "SAM D21E15L", 32 * 1024},
    {0x10011063, "samd21", "SAM D21E15CU", 32 * 1024},
    {0x10010002, "samd21", "SAM D21J16A", 64 * 1024},
    {0x10010007, "samd21", "SAM D21G16A", 64 * 1024},
    {0x1001000C, "samd21", "SAM D21E16A", 64 * 1024},
    {0x10011020, "samd21", "SAM D21J16B", 64 * 1024},
    {0x10011023, "samd21", "SAM D21G16B", 64 * 1024},
    {0x10011026, "samd21", "SAM D21E16B", 64 * 1024},
    {0x10011055, "samd21", "SAM D21E16BU", 64 * 1024},
    {0x10011057, "samd21", "SAM D21G16L", 64 * 1024},
    {0x1001103E, "samd21", "SAM D21E16L", 64 * 1024},
    {0x10011062, "samd21", "SAM D21E16CU", 64 * 1024},
    {0x10010001, "samd21", "SAM D21J17A", 128 * 1024},
    {0x10010006, "samd21", "SAM D21G17A", 128 * 1024},
    {0x10010010, "samd21", "SAM D21G17AU", 128 * 1024},
    {0x1001000B, "samd21", "SAM D21E17A", 128 * 1024},
    {0x10012094, "samd21", "SAM D21E17D", 128 * 1024},
    {0x10012095, "samd21", "SAM D21E17DU", 128 * 1024},
    {0x10012097, "samd21", "SAM D21E17L", 128 * 1024},
    {0x10012093, "samd21", "SAM D21G17D", 128 * 1024},
    {0x10012096, "samd21", "SAM D21G17L", 128 * 1024},
    {0x10012092, "samd21", "SAM D21J17D", 128 * 1024},
    {0x10010000, "samd21", "SAM D21J18A", 256 * 1024},
    {0x10010005, "samd21", "SAM D21G18A", 256 * 1024},
    {0x1001000F, "samd21", "SAM D21G18AU", 256 * 1024},
    {0x1001000A, "samd21", "SAM D21E18A", 256 * 1024},
    {0x10011031, "samda1", "SAM DA1E14A", 16 * 1024},
    {0x1001102E, "samda1", "SAM DA1G14A", 16 * 1024},
    {0x1001102B, "samda1", "SAM DA1J14A", 16 * 1024},
    {0x1001106C, "samda1", "SAM DA1E14B", 16 * 1024},
    {0x10011069, "samda1", "SAM DA1G14B", 16 * 1024},
    {0x10011066, "samda1", "SAM DA1J14B", 16 * 1024},
    {0x10011030, "samda1", "SAM DA1E15A", 32 * 1024},
    {0x1001102D, "samda1", "SAM DA1G15A", 32 * 1024},
    {0x1001102A, "samda1", "SAM DA1J15A", 32 * 1024},
    {0x1001106B, "samda1", "SAM DA1E15B", 32 * 1024},
    {0x10011068, "samda1", "SAM DA1G15B", 32 * 1024},
    {0x10011065, "samda1", "SAM DA1J15B", 32 * 1024},
    {0x1001102F, "samda1", "SAM DA1E16A", 64 * 1024},
    {0x1001102C, "samda1", "SAM DA1G16A", 64 * 1024},
    {0x10011029, "samda1", "SAM DA1J16A", 64 * 1024},
    {0x1001106A, "samda1", "SAM DA1E16B", 64 * 1024},
    {0x10011067, "samda1", "SAM DA1G16B", 64 * 1024},
    {0x10011064, "samda1", "SAM DA1J16B", 64 * 1024},
    {0x1100000D, "samc20", "SAM C20E15A", 32 * 1024},
    {0x11000008, "samc20", "SAM C20G15A", 32 * 1024},
    {0x11000003, "samc20", "SAM C20J15A", 32 * 1024},
    {0x1100000C, "samc20", "SAM C20E16A", 64 * 1024},
    {0x11000007, "samc20", "SAM C20G16A", 64 * 1024},
    {0x11000002, "samc20", "SAM C20J16A", 64 * 1024},
    {0x1100000B, "samc20", "SAM C20E17A", 128 * 1024},
    {0x11000006, "samc20", "SAM C20G17A", 128 * 1024},
    {0x11000001, "samc20", "SAM C20J17A", 128 * 1024},
    {0x11000010, "samc20", "SAM C20J17AU", 128 * 1024},
    {0x11001021, "samc20", "SAM C20N17A", 128 * 1024},
    {0x1100000A, "samc20", "SAM C20E18A", 256 * 1024},
    {0x11000005, "samc20", "SAM C20G18A", 256 * 1024},
    {0x11000000, "samc20", "SAM C20J18A", 256 * 1024},
    {0x1100000F, "samc20", "SAM C20J18AU", 256 * 1024},
    {0x11001020, "samc20", "SAM C20N18A", 256 * 1024},
    {0x1101000D, "samc21", "SAM C21E15A", 32 * 1024},
    {0x11010008, "samc21", "SAM C21G15A", 32 * 1024},
    {0x11010003, "samc21", "SAM C21J15A", 32 * 1024},
    {0x1101000C, "samc21", "SAM C21E16A", 64 * 1024},
    {0x11010007, "samc21", "SAM C21G16A", 64 * 1024},
    {0x11010002, "samc21", "SAM C21J16A", 64 * 1024},
    {0x1101000B, "samc21", "SAM C21E17A", 128 * 1024},
    {0x11010006, "samc21", "SAM C21G17A", 128 * 1024},
    {0x11010001, "samc21", "SAM C21J17A", 128 * 1024},
    {0x11010010, "samc21", "SAM C21J17AU", 128 * 1024},
    {0x11011021, "samc21", "SAM C21N17A", 128 * 1024},
    {0x1101000A, "samc21", "SAM C21E18A", 256 * 1024},
    {0x11010005, "samc21", "SAM C21G18A", 256 * 1024},
    {0x11010000, "samc21", "SAM C21J18A", 256 * 1024},
    {0x1101000F, "samc21", "SAM C21J18AU", 256 * 1024},
    {0x11011020, "samc21", "SAM C21N18A", 256 * 1024},
    {0x1081001B, "saml21", "SAM L21E16B", 64 * 1024},
    {0x1081001A, "saml21", "SAM L21E17B", 128 * 1024},
    {0x10810015, "saml21", "SAM L21G17B", 128 * 1024},
    {0x10810010, "saml21", "SAM L21J17B", 128 * 1024},
    {0x10810019, "saml21", "SAM L21E18B", 256 * 1024},
    {0x10810000, "saml21", "SAM L21J18A", 256 * 1024},
    {0x1081000F, "saml21", "SAM L21J18B", 256 * 1024},
    {0x10810014, "saml21", "SAM L21G18B", 256 * 1024},
    {0x10820000, "saml22", "SAM L22N18A", 256 * 1024},
    {0x10010019, "samr21", "SAM R21G18", 256 * 1024},
    {0x1001001C, "samr21", "SAM R21E18A", 256 * 1024},
    {0x1081001E, "samr30", "SAM R30G18A", 256 * 1024},
    {0x1081001F, "samr30", "SAM R30E18A", 256 * 1024},
    {0x10810028, "samr34", "SAM R34J18B", 256 * 1024},
    {0x10810029, "samr34", "SAM R34J17B", 128 * 1024},
    {0x1081002A, "samr34", "SAM R34J16B", 64 * 1024},
    {0x1081002B, "samr35", "SAM R35J18B", 256 * 1024},
    {0x1081002C, "samr35", "SAM R35J17B", 128 * 1024},
    {0x1081002D, "samr35", "SAM R35J16B", 64 * 1024},
    {0x11070000, "pic32cm_mc", "PIC32CM1216MC00032", 128 * 1024},
    {0x11070001, "pic32cm_mc", "PIC32CM6408MC00032", 64 * 1024},
    {0x11070006, "pic32cm_mc", "PIC32CM1216MC00048", 128 * 1024},
    {0x11070007, "pic32cm_mc", "PIC32CM6408MC00048", 64 * 1024},
    {0x1106000E, "pic32cm_jh", "PIC32CM5164JH00100", 512 * 1024},
    {0x1106000F, "pic32cm_jh", "PIC32CM5164JH00064", 512 * 1024},
    {0x11060014, "pic32cm_jh", "PIC32CM5164JH00048", 512 * 1024},
    {0x11060015, "pic32cm_jh", "PIC32CM5164JH00032", 512 * 1024},
    {0x1106000D, "pic32cm_jh", "PIC32CM2532JH00100", 256 * 1024},
    {0x11060010, "pic32cm_jh", "PIC32CM2532JH00064", 256 * 1024},
    {0x11060013, "pic32cm_jh", "PIC32CM2532JH00048", 256 * 1024},
    {0x11060016, "pic32cm_jh", "PIC32CM2532JH00032", 256 * 1024},
    {0x11060000, "pic32cm_jh", "PIC32CM5164JH01100", 512 * 1024},
    {0x11060001, "pic32cm_jh", "PIC32CM5164JH01064", 512 * 1024},
    {0x11060002, "pic32cm_jh", "PIC32CM5164JH01048", 512 * 1024},
    {0x11060003, "pic32cm_jh", "PIC32CM5164JH01032", 512 * 1024},
    {0x11060004, "pic32cm_jh", "PIC32CM2532JH01100", 256 * 1024},
    {0x11060005, "pic32cm_jh", "PIC32CM2532JH01064", 256 * 1024},
    {0x11060006, "pic32cm_jh", "PIC32CM2532JH01048", 256 * 1024},
    {0x11060007, "pic32cm_jh", "PIC32CM2532JH01032", 256 * 1024},
};

// Geometry shared by every device of the table.
constexpr uint32_t FLASH_ROW_SIZE = 256;  // the unit of erase and programming
constexpr int32_t ROWS_PER_DOT = 32;      // one progress dot per 8 KB
constexpr uint32_t USER_ROW_ADDR = 0x00804000;
constexpr int32_t USER_ROW_SIZE = 256;

// NVMCTRL.
constexpr uint32_t NVMCTRL_CTRLA = 0x41004000;
constexpr uint32_t NVMCTRL_CTRLB = 0x41004004;
constexpr uint32_t NVMCTRL_INTFLAG = 0x41004014;
constexpr uint32_t NVMCTRL_STATUS = 0x41004018;
constexpr uint32_t NVMCTRL_ADDR = 0x4100401C;
constexpr uint32_t NVMCTRL_INTFLAG_READY = 0x01;
// STATUS error bits: PROGE (2), LOCKE (3), NVME (4).
constexpr uint32_t NVMCTRL_STATUS_ERRORS = 0x001C;
constexpr const char *STATUS_BITS[] = {nullptr, nullptr, "PROGE", "LOCKE", "NVME"};
constexpr uint32_t NVMCTRL_CMD_ER = 0xA502;   // erase the row at ADDR
constexpr uint32_t NVMCTRL_CMD_EAR = 0xA505;  // erase the auxiliary row at ADDR
constexpr uint32_t NVMCTRL_CMD_UR = 0xA541;   // unlock the lock region of ADDR
constexpr uint32_t NVMCTRL_CMD_SSB = 0xA545;  // set the security bit

// A row erase takes at most 6 ms and a page write 2.5 ms (SAM D21 datasheet, NVM
// characteristics); 5 s is far beyond both.
constexpr int32_t NVM_TIMEOUT_MS = 5000;
// The probe repeats a READY read for the longest command, a 6 ms row erase, before the engine
// sends it again: one read is about 50 SWD clock cycles, 3.1 us at the default 16 MHz, so 2048
// reads cover 6.4 ms.
constexpr int NVM_MATCH_RETRIES = 2048;

// The family whose DSU has a chip-erase lock (STATUSB.CELCK): the PIC32CM JH. The others of
// this table have no such bit.
constexpr const char *CHIP_ERASE_LOCK_FAMILY = "pic32cm_jh";

// The controller for the commands that check its error bits.
constexpr atmel_nvm_t nvm = {
    .command_addr = NVMCTRL_CTRLA,
    .addr_addr = NVMCTRL_ADDR,
    .addr_shift = 1,
    .status_addr = NVMCTRL_INTFLAG,
    .status_width = 1,
    .ready_mask = NVMCTRL_INTFLAG_READY,
    .flag_addr = NVMCTRL_STATUS,
    .flag_width = 2,
    .error_mask = NVMCTRL_STATUS_ERRORS,
    .flag_name = "STATUS",
    .bit_names = STATUS_BITS,
    .timeout_ms = NVM_TIMEOUT_MS,
    .match_retries = NVM_MATCH_RETRIES,
};

const char target_help[] =
    "Fuses:\n"
    "  This device has one fuses section, which represents a complete User Row (256 bytes).\n";

target_options_t target_options;
// The DSU STATUSB bits that forbid a chip erase on the selected part (0: it has none).
uint32_t chip_erase_lock_bits;

void nvm_wait_ready(const char *what) {
  target_wait(NVMCTRL_INTFLAG, 1, NVMCTRL_INTFLAG_READY, NVMCTRL_INTFLAG_READY, NVM_TIMEOUT_MS, what);
}

void target_select(target_options_t *options) {
  const device_t &device = atmel_dsu_select(std::span<const device_t>(devices), options, target_options, FLASH_ROW_SIZE);
  chip_erase_lock_bits = std::strcmp(device.family, CHIP_ERASE_LOCK_FAMILY) == 0 ? DSU_STATUSB_CELCK : 0;
}

void target_deselect() {
  cortex_m_run_from_reset();
  target_free_options(&target_options);
}

// The DSU chip erase: clears the main flash and the security bit, so it is the unlock too.
void target_erase() { atmel_dsu_chip_erase(chip_erase_lock_bits); }

// The controller ignores a command written while it is busy: SSB goes out only once the
// controller is ready, so that a lock right after an NVM operation is not silently dropped.
// A reset cuts an NVM operation short, and deselect resets: SSB is waited for too, and the
// lock is reported only once it has completed without error.
void target_lock() {
  nvm_wait_ready("NVMCTRL operation before setting the security bit");
  atmel_nvm_command(nvm, NVMCTRL_CMD_SSB, 0, "NVMCTRL set security bit", false);
}

// Unlocks, erases and writes each row in turn. The 256-byte block fills the page buffer four
// times; with CTRLB.MANW clear the controller writes each page once its last word arrives. The
// controller ignores a command written while it is busy, so each row's commands wait, on the
// probe, for the previous row's page writes, and each command for the one before it; the row's
// data follows the erase's wait in the same transfer (the page buffer stalls writes until the
// controller is ready), and STATUS is checked after each command.
void target_program() {
  uint32_t addr = static_cast<uint32_t>(target_options.offset);
  constexpr int32_t row_size = static_cast<int32_t>(FLASH_ROW_SIZE);
  int32_t rows = (target_options.file_size + row_size - 1) / row_size;

  atmel_nvm_batch_t batch = atmel_nvm_batch(nvm);
  atmel_nvm_batch_wait(batch, "NVMCTRL operation before programming", addr);
  atmel_nvm_batch_write_word(batch, NVMCTRL_CTRLB, 0);
  for (int32_t row = 0; row < rows; row++) {
    if (row > 0) atmel_nvm_batch_wait(batch, "NVMCTRL row write", addr - FLASH_ROW_SIZE);
    atmel_nvm_batch_command(batch, NVMCTRL_CMD_UR, addr);
    atmel_nvm_batch_wait(batch, "NVMCTRL region unlock", addr);
    atmel_nvm_batch_command(batch, NVMCTRL_CMD_ER, addr, false);
    atmel_nvm_batch_wait(batch, "NVMCTRL row erase", addr);
    atmel_nvm_batch_write_data(batch, addr, &target_options.file_data[row * FLASH_ROW_SIZE], FLASH_ROW_SIZE);
    atmel_nvm_batch_send(batch);
    progress_bytes(FLASH_ROW_SIZE);
    if (row % ROWS_PER_DOT == 0) verbose(".");
    addr += FLASH_ROW_SIZE;
  }
  // The last row's page writes are still running; a reset (deselect) would cut them short.
  if (rows > 0) atmel_nvm_batch_wait(batch, "NVMCTRL row write", addr - FLASH_ROW_SIZE);
  atmel_nvm_batch_send(batch);
}

// Reads whole rows back and compares the image bytes among them.
void target_verify() { atmel_verify(target_options, FLASH_ROW_SIZE, ROWS_PER_DOT); }

void target_read() { atmel_read(target_options, FLASH_ROW_SIZE, ROWS_PER_DOT); }

// Section 0 is the User Row.
int target_fuse_read(int section, uint8_t *data) {
  if (section > 0) return 0;
  dap_read_block(USER_ROW_ADDR, data, USER_ROW_SIZE);
  return USER_ROW_SIZE;
}

void target_fuse_write(int section, uint8_t *data) {
  check(section == 0, "internal: incorrect section index in target_fuse_write()");
  atmel_nvm_batch_t batch = atmel_nvm_batch(nvm);
  atmel_nvm_batch_wait(batch, "NVMCTRL operation before the User Row erase", USER_ROW_ADDR);
  atmel_nvm_batch_write_word(batch, NVMCTRL_CTRLB, 0);
  atmel_nvm_batch_command(batch, NVMCTRL_CMD_EAR, USER_ROW_ADDR);
  atmel_nvm_batch_wait(batch, "NVMCTRL User Row erase", USER_ROW_ADDR);
  atmel_nvm_batch_send(batch);
  dap_write_block(USER_ROW_ADDR, data, USER_ROW_SIZE);
  // The last page write is still running; a reset (deselect) would cut it short.
  atmel_nvm_batch_wait(batch, "NVMCTRL User Row write", USER_ROW_ADDR);
  atmel_nvm_batch_send(batch);
}

const char *target_enumerate(int i) { return target_device_family(devices, i); }

}  // namespace

const target_ops_t target_atmel_cm0p_ops = {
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
