// Driver for the Cortex-M23 SAM L10, SAM L11, PIC32CM LE00, LS00 and LS60. After every reset a
// BootROM runs and decides what the debugger may do: the driver talks to it through the DSU's
// Boot Communication Channel registers (BCC0 to it, BCC1 from it), has it park the core before
// touching the flash controller, and has it run the chip erase (keyed on the TrustZone parts).
// The debug access level (DAL) it reports gates access to the flash. The User Row and the Boot
// Configuration Row are written with the CRC (and for the Boot Configuration Row the SHA-256
// hash) that the BootROM checks.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include "atmel_common.h"
#include "console.h"
#include "dap/dap.h"
#include "le_bytes.h"
#include "target.h"
#include "target_wait.h"
#include "utils.h"

namespace {

// One row of the device table: id is DSU_DID with the revision (bits 11:8) cleared; family is
// the name -t accepts; name is printed at selection; flash_size is the main flash in bytes;
// secure marks the TrustZone parts (SAM L11, PIC32CM LS), whose NVMCTRL is reached at its
// secure base and whose chip erase takes a key; user_row_crc_offset is where the User Row
// keeps the CRC of its bytes from 8 up to it.
struct device_t {
  uint32_t id;
  const char *family;
  const char *name;
  uint32_t flash_size;
  bool secure;
  uint32_t user_row_crc_offset;
};

constexpr device_t devices[] = {
    {0x20840003, "saml10", "SAM L10D16A", 64 * 1024, false, 0x1C},
    {0x20840000, "saml10", "SAM L10E16A", 64 * 1024, false, 0x1C},
    {0x20830003, "saml11", "SAM L11D16A", 64 * 1024, true, 0x1C},
    {0x20830000, "saml11", "SAM L11E16A", 64 * 1024, true, 0x1C},
    {0x20850000, "pic32cm_le", "PIC32CM5164LE00100", 512 * 1024, false, 0x20},
    {0x20850001, "pic32cm_le", "PIC32CM5164LE00064", 512 * 1024, false, 0x20},
    {0x20850002, "pic32cm_le", "PIC32CM5164LE00048", 512 * 1024, false, 0x20},
    {0x20850004, "pic32cm_le", "PIC32CM2532LE00100", 256 * 1024, false, 0x20},
    {0x20850005, "pic32cm_le", "PIC32CM2532LE00064", 256 * 1024, false, 0x20},
    {0x20850006, "pic32cm_le", "PIC32CM2532LE00048", 256 * 1024, false, 0x20},
    {0x20860000, "pic32cm_ls", "PIC32CM5164LS00100", 512 * 1024, true, 0x20},
    {0x20860001, "pic32cm_ls", "PIC32CM5164LS00064", 512 * 1024, true, 0x20},
    {0x20860002, "pic32cm_ls", "PIC32CM5164LS00048", 512 * 1024, true, 0x20},
    {0x20860004, "pic32cm_ls", "PIC32CM2532LS00100", 256 * 1024, true, 0x20},
    {0x20860005, "pic32cm_ls", "PIC32CM2532LS00064", 256 * 1024, true, 0x20},
    {0x20860006, "pic32cm_ls", "PIC32CM2532LS00048", 256 * 1024, true, 0x20},
    {0x20870000, "pic32cm_ls", "PIC32CM5164LS60100", 512 * 1024, true, 0x20},
    {0x20870001, "pic32cm_ls", "PIC32CM5164LS60064", 512 * 1024, true, 0x20},
    {0x20870002, "pic32cm_ls", "PIC32CM5164LS60048", 512 * 1024, true, 0x20},
};

constexpr int DEVICES_COUNT = static_cast<int>(std::size(devices));

// Geometry shared by every device of the table.
constexpr int32_t FLASH_ROW_SIZE = 256;  // the unit of erase and programming
constexpr uint32_t USER_ROW_ADDR = 0x00804000;
constexpr uint32_t BOCOR_ADDR = 0x0080C000;  // the Boot Configuration Row
constexpr int32_t CONFIG_ROW_SIZE = 256;
// Boot Configuration Row: the CRC of bytes 0 to 7 at 8, the SHA-256 of bytes 0 to 223 at 224.
constexpr int32_t BOCOR_CRC_DATA_SIZE = 8;
constexpr int32_t BOCOR_CRC_OFFSET = 8;
constexpr int32_t BOCOR_HASH_DATA_SIZE = 224;
constexpr int32_t BOCOR_HASH_OFFSET = 224;
constexpr int32_t USER_ROW_CRC_START = 8;

// DSU Boot Communication Channel.
constexpr uint32_t DSU_BCC0 = 0x41002120;
constexpr uint32_t DSU_BCC1 = 0x41002124;
constexpr uint32_t DSU_STATUSB_DAL_MASK = 0x03;
constexpr uint32_t DSU_STATUSB_BCCD0 = 0x40;
constexpr uint32_t DSU_STATUSB_BCCD1 = 0x80;
constexpr uint32_t DAL_FULL_ACCESS = 2;

// BootROM commands (0x444247 is "DBG") and the statuses of its answers (0xEC0000xx).
constexpr uint32_t BOOTROM_CMD_PARK = 0x444247AA;
constexpr uint32_t BOOTROM_CMD_INIT = 0x44424755;
constexpr uint32_t BOOTROM_CMD_CHIP_ERASE = 0x444247E3;
constexpr uint32_t BOOTROM_CMD_CHIP_ERASE_KEYED = 0x444247E2;
constexpr uint32_t BOOTROM_RESPONSE_PREFIX = 0xEC000000;
constexpr uint32_t BOOTROM_STATUS_PARKED = 0x39;
constexpr uint32_t BOOTROM_STATUS_INIT = 0x20;
constexpr uint32_t BOOTROM_STATUS_COMMAND_VALID = 0x24;
constexpr uint32_t BOOTROM_STATUS_SUCCESS = 0x21;
// A response is polled for this many single reads of STATUSB, with no pause between them.
constexpr int BOOTROM_RESPONSE_READS = 10000;
// The BootROM takes a word from BCC0 within microseconds while it waits for one; a second
// without it taken means it is not listening.
constexpr int32_t BOOTROM_TAKE_TIMEOUT_MS = 1000;
// After the core leaves its reset extension, the BootROM runs its checks before it listens.
constexpr int32_t BOOTROM_START_MS = 10;

// NVMCTRL, at its secure base on the TrustZone parts.
constexpr uint32_t NVMCTRL_BASE = 0x41004000;
constexpr uint32_t NVMCTRL_SECURE_BASE = 0x41005000;
constexpr uint32_t NVMCTRL_STATUS_READY = 0x04;
// INTFLAG error bits: PROGE (1), LOCKE (2), NVME (3), KEYE (4).
constexpr uint32_t NVMCTRL_INTFLAG_ERRORS = 0x1E;
constexpr const char *INTFLAG_BITS[] = {nullptr, "PROGE", "LOCKE", "NVME", "KEYE"};
constexpr uint32_t NVMCTRL_CMD_ER = NVMCTRL_CMDEX | 0x02;     // erase the row at ADDR
constexpr uint32_t NVMCTRL_CMD_SDAL0 = NVMCTRL_CMDEX | 0x4B;  // set the debug access level to 0
// A row erase takes a few milliseconds at most, four page writes as long; 5 s means the
// controller is dead, not slow.
constexpr int32_t NVM_TIMEOUT_MS = 5000;

// The chip-erase key of the TrustZone parts comes from this environment variable: four 32-bit
// numbers separated by commas. Unset or empty, it is the key of a chip that was never given
// one. It is read only for the erase of such a part and is never printed.
constexpr const char *CHIP_ERASE_KEY_VARIABLE = "VORN_CHIP_ERASE_KEY";
constexpr int CHIP_ERASE_KEY_WORDS = 4;
constexpr uint32_t CHIP_ERASE_KEY_DEFAULT = 0xFFFFFFFF;

const char target_help[] =
    "Fuses:\n"
    "  This device has two fuse sections (256 bytes each) represented by the following indexes:\n"
    "    0 - User Row, update CRC\n"
    "    1 - Boot Configuration Row, update CRC and hash\n"
    "    2 - User Row, update only specified data\n"
    "    3 - Boot Configuration, update only specified data\n";

target_options_t target_options;
device_t target_device;
uint32_t NVMCTRL_CTRLA;
uint32_t NVMCTRL_CTRLC;
uint32_t NVMCTRL_INTFLAG;
uint32_t NVMCTRL_STATUS;
uint32_t NVMCTRL_ADDR;
atmel_nvm_t nvm;
bool in_park_mode = false;

// ---- BootROM exchange --------------------------------------------------------------------

// Writes a word to BCC0 and waits until the BootROM has taken it.
void bootrom_send(uint32_t word) {
  dap_write_word(DSU_BCC0, word);
  target_wait(DSU_STATUSB, 1, DSU_STATUSB_BCCD0, 0, BOOTROM_TAKE_TIMEOUT_MS, "BootROM command hand-over");
}

// Waits for a word in BCC1 and checks it: the response prefix, then the expected status;
// message takes the status received and the one expected.
void bootrom_receive(uint32_t expected, const char *message) {
  int reads = 0;
  while ((dap_read_byte(DSU_STATUSB) & DSU_STATUSB_BCCD1) == 0) {
    if (++reads == BOOTROM_RESPONSE_READS) error_exit("no BootROM response");
  }
  uint32_t response = dap_read_word(DSU_BCC1);
  if ((response & 0xFFFFFF00) != BOOTROM_RESPONSE_PREFIX)
    error_exit("invalid BootROM response prefix 0x%08x", response);
  uint32_t status = response & 0xFF;
  if (status != expected) error_exit(message, status, expected);
}

// The reset into the extension, then the core released into the BootROM.
void reset_into_bootrom() {
  atmel_reset_with_extension();
  dap_write_byte(DSU_STATUSA, DSU_STATUSA_CRSTEXT);
}

// Resets the chip and has the BootROM park the core, once per run: then the flash controller
// is the debugger's.
void bootrom_park() {
  if (in_park_mode) return;
  reset_into_bootrom();
  bootrom_send(BOOTROM_CMD_PARK);
  bootrom_receive(BOOTROM_STATUS_PARKED,
                  "invalid BootROM response 0x%02x, expected 0x%02x. Check that device is not locked.");
  in_park_mode = true;
}

void check_full_access(const char *message) {
  if ((dap_read_byte(DSU_STATUSB) & DSU_STATUSB_DAL_MASK) != DAL_FULL_ACCESS) error_exit("%s", message);
}

// ---- Chip-erase key ----------------------------------------------------------------------

// Overwrites the key so that it does not outlive its use.
void wipe_key(uint32_t *key) {
  volatile uint32_t *p = key;
  for (int i = 0; i < CHIP_ERASE_KEY_WORDS; i++) p[i] = 0;
}

// Reads the key from the environment: each field the whole of a number (base 0) that fits in
// 32 bits. A malformed value ends the run without repeating it.
void read_chip_erase_key(uint32_t *key) {
  for (int i = 0; i < CHIP_ERASE_KEY_WORDS; i++) key[i] = CHIP_ERASE_KEY_DEFAULT;
  const char *text = std::getenv(CHIP_ERASE_KEY_VARIABLE);
  if (!text || !*text) return;

  const char *p = text;
  for (int i = 0; i < CHIP_ERASE_KEY_WORDS; i++) {
    char *end = nullptr;
    errno = 0;
    unsigned long long value = (*p >= '0' && *p <= '9') ? std::strtoull(p, &end, 0) : 0;
    bool ok = end && end != p && errno == 0 && value <= 0xFFFFFFFFull &&
              (i + 1 < CHIP_ERASE_KEY_WORDS ? *end == ',' : *end == '\0');
    if (!ok) {
      wipe_key(key);
      error_exit("%s is malformed: it must be four 32-bit numbers separated by commas", CHIP_ERASE_KEY_VARIABLE);
    }
    key[i] = static_cast<uint32_t>(value);
    p = end + 1;
  }
}

// ---- Operations ----------------------------------------------------------------------------

void target_select(target_options_t *options) {
  in_park_mode = false;  // a run starts with the chip not parked
  reset_into_bootrom();
  const device_t &device = atmel_identify(std::span<const device_t>(devices));

  target_options = *options;
  target_device = device;
  uint32_t base = device.secure ? NVMCTRL_SECURE_BASE : NVMCTRL_BASE;
  NVMCTRL_CTRLA = base + 0x00;
  NVMCTRL_CTRLC = base + 0x08;
  NVMCTRL_INTFLAG = base + 0x14;
  NVMCTRL_STATUS = base + 0x18;
  NVMCTRL_ADDR = base + 0x1C;
  nvm = {
      .command_addr = NVMCTRL_CTRLA,
      .addr_addr = NVMCTRL_ADDR,
      .addr_shift = 0,
      .status_addr = NVMCTRL_STATUS,
      .status_width = 1,
      .ready_mask = NVMCTRL_STATUS_READY,
      .flag_addr = NVMCTRL_INTFLAG,
      .flag_width = 1,
      .error_mask = NVMCTRL_INTFLAG_ERRORS,
      .flag_name = "INTFLAG",
      .bit_names = INTFLAG_BITS,
      .timeout_ms = NVM_TIMEOUT_MS,
  };
  target_check_options(&target_options, static_cast<int32_t>(device.flash_size), FLASH_ROW_SIZE);
}

void target_deselect() { target_free_options(&target_options); }

// The BootROM's chip erase: the plain command, or on the TrustZone parts the keyed one. A
// BootROM that has posted a status of its own before any command (a failed check of its
// configuration) is warned about and asked to erase at once.
void target_erase() {
  uint32_t key[CHIP_ERASE_KEY_WORDS] = {};
  if (target_device.secure) read_chip_erase_key(key);

  reset_into_bootrom();
  sleep_ms(BOOTROM_START_MS);

  const char *message = "invalid BootROM response 0x%02x, expected 0x%02x";
  if (dap_read_byte(DSU_STATUSB) & DSU_STATUSB_BCCD1) {
    warning("BootROM indicated an error (STATUS = 0x%08x), still trying to erase", dap_read_word(DSU_BCC1));
  } else {
    bootrom_send(BOOTROM_CMD_INIT);
    bootrom_receive(BOOTROM_STATUS_INIT, message);
  }

  if (target_device.secure) {
    bootrom_send(BOOTROM_CMD_CHIP_ERASE_KEYED);
    bootrom_receive(BOOTROM_STATUS_COMMAND_VALID, message);
    for (uint32_t word : key) bootrom_send(word);
    wipe_key(key);
  } else {
    bootrom_send(BOOTROM_CMD_CHIP_ERASE);
    bootrom_receive(BOOTROM_STATUS_COMMAND_VALID, message);
  }
  bootrom_receive(BOOTROM_STATUS_SUCCESS, message);
}

// Sets the debug access level to 0 (in force from the next reset), once SDAL0 has completed
// without error.
void target_lock() {
  bootrom_park();
  atmel_nvm_command(nvm, NVMCTRL_CMD_SDAL0, 0, "NVMCTRL set debug access level", false);
}

// Erases and writes each row in turn; the controller writes each 64-byte page of the row by
// itself once its last word is in the page buffer. The error bits of those writes are read in
// the packet of the next row's erase, and after the last row once they are done.
void target_program() {
  bootrom_park();
  check_full_access("device is locked (DAL is not 2), perform a chip erase before programming");

  uint32_t addr = static_cast<uint32_t>(target_options.offset);
  int32_t rows = (target_options.file_size + FLASH_ROW_SIZE - 1) / FLASH_ROW_SIZE;
  dap_write_byte(NVMCTRL_CTRLC, 0);
  for (int32_t row = 0; row < rows; row++) {
    if (row == 0) atmel_nvm_command(nvm, NVMCTRL_CMD_ER, addr, "NVMCTRL row erase");
    else atmel_nvm_command_after(nvm, NVMCTRL_CMD_ER, addr, "NVMCTRL row erase", "NVMCTRL row write", addr - FLASH_ROW_SIZE);
    dap_write_block(addr, &target_options.file_data[row * FLASH_ROW_SIZE], FLASH_ROW_SIZE);
    verbose(".");
    addr += FLASH_ROW_SIZE;
  }
  if (rows > 0) atmel_nvm_wait(nvm, "NVMCTRL row write", addr - FLASH_ROW_SIZE);
}

void target_verify() {
  bootrom_park();
  check_full_access("device is locked (DAL is not 2), unable to verify");
  atmel_verify(target_options, FLASH_ROW_SIZE, 1);
}

void target_read() {
  bootrom_park();
  check_full_access("device is locked (DAL is not 2), unable to read");
  atmel_read(target_options, FLASH_ROW_SIZE, 1);
}

uint32_t row_address(int section) { return section == 0 || section == 2 ? USER_ROW_ADDR : BOCOR_ADDR; }

// Sections 0 and 2 are the User Row, 1 and 3 the Boot Configuration Row.
int target_fuse_read(int section, uint8_t *data) {
  if (section < 0 || section > 3) return 0;
  bootrom_park();
  dap_read_block(row_address(section), data, CONFIG_ROW_SIZE);
  return CONFIG_ROW_SIZE;
}

// Sections 0 and 1 get the CRC (and for the Boot Configuration Row the hash) recomputed over
// the new contents; 2 and 3 are written as they are. The row write is waited for, so that the
// run's reset does not cut it short.
void target_fuse_write(int section, uint8_t *data) {
  switch (section) {
    case 0: {
      int32_t crc_offset = static_cast<int32_t>(target_device.user_row_crc_offset);
      le32_put(&data[crc_offset], crc32(&data[USER_ROW_CRC_START], crc_offset - USER_ROW_CRC_START));
      break;
    }
    case 1:
      le32_put(&data[BOCOR_CRC_OFFSET], crc32(data, BOCOR_CRC_DATA_SIZE));
      sha256(data, BOCOR_HASH_DATA_SIZE, &data[BOCOR_HASH_OFFSET]);
      break;
    case 2:
    case 3:
      break;
    default:
      error_exit("internal: incorrect section index in target_fuse_write()");
  }

  uint32_t addr = row_address(section);
  bootrom_park();
  dap_write_byte(NVMCTRL_CTRLC, 0);
  atmel_nvm_command(nvm, NVMCTRL_CMD_ER, addr, "NVMCTRL configuration row erase");
  dap_write_block(addr, data, CONFIG_ROW_SIZE);
  atmel_nvm_wait(nvm, "NVMCTRL configuration row write", addr);
}

const char *target_enumerate(int i) {
  if (i < 0 || i >= DEVICES_COUNT) return nullptr;
  return devices[i].family;
}

}  // namespace

const target_ops_t target_mchp_cm23_ops = {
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
