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
#include <string>

#include "atmel_common.h"
#include "console.h"
#include "dap/dap.h"
#include "device_table.h"
#include "le_bytes.h"
#include "progress.h"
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
// The status the BootROM answers, in place of success, to chip-erase key words that do not
// match the chip's key.
constexpr uint32_t BOOTROM_STATUS_KEY_REFUSED = 0x41;
// A response is polled with single reads of STATUSB, with no pause between them, for at least
// this many reads (a slow probe is not cut short)...
constexpr int BOOTROM_RESPONSE_READS = 10000;
// ...and at least this long: the longest answer is the end of the full chip erase, which the
// BootROM runs row by row. The largest parts (PIC32CM5164LS60: 512 KB of flash and 16 KB of
// data flash, 2112 rows) at a row erase of 6 ms, the NVM characteristics' maximum as read for
// this family, take 12.7 s; 30 s leaves more than twice that.
constexpr int32_t BOOTROM_RESPONSE_TIMEOUT_MS = 30000;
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
// The probe repeats a READY read this many times before it gives the packet up: each repeat is
// one SWD read, about 50 clock cycles, so at a 50 MHz clock 6000 of them span the 6 ms of the
// longest operation (a row erase); at slower clocks they span more. A controller still busy
// after them costs one more exchange, not an error.
constexpr int NVM_MATCH_RETRIES = 6000;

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

// The Boot Configuration Row of the TrustZone parts: CEKEY2, the key of the full chip erase
// (ChipErase_ALL, the erase this driver runs), at 0x30 to 0x3F, and BCWEN, bit 49. A CEKEY2 of
// zeros disables the full chip erase; BCWEN cleared closes the row to writes from the next
// reset. The two together leave no way to write the key back: the full chip erase is gone for
// ever, and only it returns the row to its shipped contents. The narrower erases of CEKEY0 and
// CEKEY1 leave the row as it is, so they bring nothing back. At DAL 0 (a lock) the debugger
// cannot reach the row at all, so there a CEKEY2 of zeros alone closes the chip for good.
constexpr int32_t BOCOR_CEKEY2_OFFSET = 0x30;
constexpr int32_t BOCOR_KEY_SIZE = 16;
constexpr int32_t BOCOR_BCWEN_BYTE = 6;
constexpr uint8_t BOCOR_BCWEN_BIT = 0x02;

bool bocor_disables_full_chip_erase(const uint8_t *data, int32_t size) {
  if (size < CONFIG_ROW_SIZE) return false;
  for (int32_t i = 0; i < BOCOR_KEY_SIZE; i++)
    if (data[BOCOR_CEKEY2_OFFSET + i] != 0) return false;
  return true;
}

bool bocor_closes_full_chip_erase(const uint8_t *data, int32_t size) {
  return bocor_disables_full_chip_erase(data, size) && (data[BOCOR_BCWEN_BYTE] & BOCOR_BCWEN_BIT) == 0;
}

// Both sections of the Boot Configuration Row are judged on what would be stored; in a run that
// also locks, a CEKEY2 of zeros is judged too.
constexpr const char *BOCOR_PERMANENT = "makes the chip erase impossible for ever (BOCOR: CEKEY2 zero with BCWEN clear)";
constexpr const char *BOCOR_PERMANENT_WITH_LOCK =
    "closes the chip for good with this run's lock (BOCOR: CEKEY2 zero, so no chip erase can open it again)";
// Sections 1 and 3 are the one Boot Configuration Row (with and without its CRC and hash
// recomputed): their writes are judged on one copy.
constexpr target_permanent_t permanent_settings[] = {
    {.section = 1, .high = 0, .low = 0, .value = 0, .judge = bocor_closes_full_chip_erase, .what = BOCOR_PERMANENT, .storage = 1},
    {.section = 3, .high = 0, .low = 0, .value = 0, .judge = bocor_closes_full_chip_erase, .what = BOCOR_PERMANENT, .storage = 1},
    {.section = 1, .high = 0, .low = 0, .value = 0, .judge = bocor_disables_full_chip_erase,
     .what = BOCOR_PERMANENT_WITH_LOCK, .storage = 1},
    {.section = 3, .high = 0, .low = 0, .value = 0, .judge = bocor_disables_full_chip_erase,
     .what = BOCOR_PERMANENT_WITH_LOCK, .storage = 1},
};
constexpr int PERMANENT_SETTINGS_WITHOUT_LOCK = 2;  // the rows that hold whether or not the run locks
constexpr const char *LOCK_PERMANENT = "closes the chip for good (BOCOR: CEKEY2 zero, so no chip erase can open it again)";
constexpr const char *LOCK_UNJUDGED =
    "may close the chip for good (at DAL 1 the BOCOR cannot be read to tell whether a chip erase could open it "
    "again)";

// ---- BootROM exchange --------------------------------------------------------------------

// Writes a word to BCC0 and waits until the BootROM has taken it.
void bootrom_send(uint32_t word) {
  dap_write_word(DSU_BCC0, word);
  target_wait(DSU_STATUSB, 1, DSU_STATUSB_BCCD0, 0, BOOTROM_TAKE_TIMEOUT_MS, "BootROM command hand-over");
}

// The exchange a BootROM response belongs to: a wrong status at the park hints at a locked
// device, one after the key words of a keyed erase at the key.
enum class bootrom_step { park, erase, keyed_erase };

// Waits for a word in BCC1 and checks it: the response prefix, then the expected status.
void bootrom_receive(uint32_t expected, bootrom_step step) {
  target_deadline_t deadline = target_deadline_start(BOOTROM_RESPONSE_TIMEOUT_MS, "BootROM response");
  for (int reads = 1;; reads++) {
    bool late = target_deadline_passed(deadline);
    if (dap_read_byte(DSU_STATUSB) & DSU_STATUSB_BCCD1) break;
    if (late && reads >= BOOTROM_RESPONSE_READS) error_exit("no BootROM response");
  }
  uint32_t response = dap_read_word(DSU_BCC1);
  if ((response & 0xFFFFFF00) != BOOTROM_RESPONSE_PREFIX)
    error_exit("invalid BootROM response prefix 0x%08x", response);
  uint32_t status = response & 0xFF;
  if (status != expected) {
    if (step == bootrom_step::park)
      error_exit("invalid BootROM response 0x%02x, expected 0x%02x. Check that device is not locked.", status,
                 expected);
    if (step == bootrom_step::keyed_erase && status == BOOTROM_STATUS_KEY_REFUSED)
      error_exit("invalid BootROM response 0x%02x, expected 0x%02x (the chip refused the chip-erase key; see %s)",
                 status, expected, CHIP_ERASE_KEY_VARIABLE);
    error_exit("invalid BootROM response 0x%02x, expected 0x%02x", status, expected);
  }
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
  bootrom_receive(BOOTROM_STATUS_PARKED, bootrom_step::park);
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

// ---- Permanent settings ----------------------------------------------------------------------

int target_fuse_read(int section, uint8_t *data);

// The debug access level read at selection: below 2 the BOCOR cannot be read.
uint32_t selected_dal = DAL_FULL_ACCESS;

// Whether the fuse commands will find the chip's BOCOR as it is now: not when the run erases the
// chip first, nor when the BOCOR cannot be read (then only a run that erases first can write it).
bool fuses_find_bocor_as_it_is() {
  return selected_dal == DAL_FULL_ACCESS && !target_options.erase && !target_options.unlock;
}

// The Boot Configuration Row as the permanent-settings check takes it: the chip's, or the erased
// row in the state a chip erase leaves (its keys all ones and BCWEN set, as shipped), which the
// check then needs no park for (a chip whose BootROM refuses to park is still erased first).
int permanent_fuse_read(int section, uint8_t *data) {
  if (fuses_find_bocor_as_it_is()) return target_fuse_read(section, data);
  if (section != 1 && section != 3) return 0;
  std::memset(data, 0xFF, CONFIG_ROW_SIZE);
  return CONFIG_ROW_SIZE;
}

// Judged at selection, before the run changes anything, on the TrustZone parts: a -F write of
// the Boot Configuration Row that leaves no full chip erase (in a run that locks, one that
// disables it), and a lock (DAL 0) of a chip whose full chip erase is disabled. The lock's DAL 0
// is in force from the next reset, so the fuse commands after it still write. A chip already
// at DAL 0 is not closed further by a lock; one at DAL 1 hides its BOCOR, so the lock cannot be
// judged and is refused as if it closed the chip, unless the run erases the chip first (which
// a chip without the full chip erase refuses).
void check_permanent_settings() {
  selected_dal = dap_read_byte(DSU_STATUSB) & DSU_STATUSB_DAL_MASK;
  int rows = target_options.lock ? static_cast<int>(std::size(permanent_settings)) : PERMANENT_SETTINGS_WITHOUT_LOCK;
  target_check_permanent_fuses(target_options.fuse_cmd, permanent_fuse_read, permanent_settings, rows);
  if (!target_options.lock || target_options.erase || target_options.unlock || selected_dal == 0) return;
  if (selected_dal != DAL_FULL_ACCESS) return target_permanent_refuse("this lock", LOCK_UNJUDGED);
  uint8_t bocor[CONFIG_ROW_SIZE];
  target_fuse_read(1, bocor);
  if (bocor_disables_full_chip_erase(bocor, CONFIG_ROW_SIZE)) target_permanent_refuse("this lock", LOCK_PERMANENT);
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
  if (device.secure) check_permanent_settings();
}

void target_deselect() { target_free_options(&target_options); }

// The BootROM's chip erase: the plain command, or on the TrustZone parts the keyed one. A
// BootROM that has posted a status of its own before any command (a failed check of its
// configuration) is warned about and asked to erase at once.
void target_erase() {
  uint32_t key[CHIP_ERASE_KEY_WORDS] = {};
  if (target_device.secure) read_chip_erase_key(key);

  reset_into_bootrom();
  in_park_mode = false;  // the reset ends a park made earlier in the run
  sleep_ms(BOOTROM_START_MS);

  if (dap_read_byte(DSU_STATUSB) & DSU_STATUSB_BCCD1) {
    warning("BootROM indicated an error (STATUS = 0x%08x), still trying to erase", dap_read_word(DSU_BCC1));
  } else {
    bootrom_send(BOOTROM_CMD_INIT);
    bootrom_receive(BOOTROM_STATUS_INIT, bootrom_step::erase);
  }

  if (target_device.secure) {
    bootrom_send(BOOTROM_CMD_CHIP_ERASE_KEYED);
    bootrom_receive(BOOTROM_STATUS_COMMAND_VALID, bootrom_step::erase);
    for (uint32_t word : key) bootrom_send(word);
    wipe_key(key);
    bootrom_receive(BOOTROM_STATUS_SUCCESS, bootrom_step::keyed_erase);
  } else {
    bootrom_send(BOOTROM_CMD_CHIP_ERASE);
    bootrom_receive(BOOTROM_STATUS_COMMAND_VALID, bootrom_step::erase);
    bootrom_receive(BOOTROM_STATUS_SUCCESS, bootrom_step::erase);
  }
}

// Sets the debug access level to 0 (in force from the next reset), once SDAL0 has completed
// without error.
void target_lock() {
  bootrom_park();
  atmel_nvm_command(nvm, NVMCTRL_CMD_SDAL0, 0, "NVMCTRL set debug access level", false);
}

// ---- Flash controller waits on the probe ---------------------------------------------------

// Ends the run when an error bit is set in INTFLAG, naming the operation and its address.
void check_intflag(uint32_t flags, const char *what, uint32_t addr) {
  uint32_t errors = flags & NVMCTRL_INTFLAG_ERRORS;
  if (errors == 0) return;
  std::string names;
  for (size_t bit = 0; bit < std::size(INTFLAG_BITS); bit++) {
    if (((errors >> bit) & 1u) && INTFLAG_BITS[bit]) names += std::string(names.empty() ? "" : " ") + INTFLAG_BITS[bit];
  }
  error_exit("%s at address 0x%08x failed (NVMCTRL INTFLAG = 0x%02x: %s)", what, addr, flags, names.c_str());
}

// One operation's end as the probe waits for it: READY matched in the status word (the match
// holds the packet's later transfers until then), then the error bits it left.
struct nvm_check_t {
  int response;  // the index of the error bits' read among the transfer's requests
  const char *what;
  uint32_t addr;
};

// The checks queued with a row's erase, read once the transfer is done.
struct row_checks_t {
  nvm_check_t checks[2];
  int count;
};

void check_row(const row_checks_t &row) {
  for (int i = 0; i < row.count; i++)
    check_intflag(dap_get_response(row.checks[i].response), row.checks[i].what, row.checks[i].addr);
}

int queue_nvm_end(int requests, const char *what) {
  dap_read_word_match_req(NVMCTRL_STATUS, NVMCTRL_STATUS_READY, NVMCTRL_STATUS_READY, NVM_TIMEOUT_MS, what);
  dap_read_byte_req(NVMCTRL_INTFLAG);
  return requests + 1;
}

// Queues, on an empty queue, the erase of the row at addr: after the page writes of the row
// before it (at previous, when there is one) have ended, their error bits are read and cleared,
// the erase is started and its end waited for, and its error bits are read. A command written
// while the controller is busy would be ignored, so the probe's wait for READY comes before it;
// what is queued after the erase (the row's data) goes out behind its wait in the same transfer.
row_checks_t queue_row_erase(uint32_t addr, const uint32_t *previous) {
  dap_set_match_retry(NVM_MATCH_RETRIES);
  row_checks_t row{};
  int requests = 0;
  if (previous) {
    row.checks[row.count++] = {queue_nvm_end(requests, "NVMCTRL row write"), "NVMCTRL row write", *previous};
    requests += 2;
  }
  dap_write_byte_req(NVMCTRL_INTFLAG, NVMCTRL_INTFLAG_ERRORS);
  dap_write_word_req(NVMCTRL_ADDR, addr);
  dap_write_half_req(NVMCTRL_CTRLA, NVMCTRL_CMD_ER);
  requests += 3;
  row.checks[row.count++] = {queue_nvm_end(requests, "NVMCTRL row erase"), "NVMCTRL row erase", addr};
  return row;
}

// The end of the page writes of the last row written, on the probe.
void wait_row_written(uint32_t addr) {
  dap_set_match_retry(NVM_MATCH_RETRIES);
  int response = queue_nvm_end(0, "NVMCTRL row write");
  dap_transfer();
  check_intflag(dap_get_response(response), "NVMCTRL row write", addr);
}

// Erases and writes each row in turn, the erase and the row's data in one transfer; the
// controller writes each 64-byte page of the row by itself once its last word is in the page
// buffer (the bus holds a page-buffer write while a page write runs). The error bits of those
// writes are read in the packet of the next row's erase, once they have ended, and after the
// last row; an error ends the run before the next row.
void target_program() {
  bootrom_park();
  check_full_access("device is locked (DAL is not 2), perform a chip erase before programming");

  uint32_t addr = static_cast<uint32_t>(target_options.offset);
  int32_t rows = (target_options.file_size + FLASH_ROW_SIZE - 1) / FLASH_ROW_SIZE;
  dap_write_byte(NVMCTRL_CTRLC, 0);
  for (int32_t row = 0; row < rows; row++) {
    uint32_t previous = addr - FLASH_ROW_SIZE;
    row_checks_t checks = queue_row_erase(addr, row == 0 ? nullptr : &previous);
    dap_write_block(addr, &target_options.file_data[row * FLASH_ROW_SIZE], FLASH_ROW_SIZE);
    check_row(checks);
    progress_bytes(FLASH_ROW_SIZE);
    verbose(".");
    addr += FLASH_ROW_SIZE;
  }
  if (rows > 0) wait_row_written(addr - FLASH_ROW_SIZE);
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

const char *target_enumerate(int i) { return target_device_family(devices, i); }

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
