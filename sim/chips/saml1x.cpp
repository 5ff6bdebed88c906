#include "chips/saml1x.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "chips/saml1x_digest.h"
#include "sim_time.h"

namespace sim {

namespace {

using dsu = dsu_reset_extension;

constexpr uint32_t DSU_BCC0 = 0x20;
constexpr uint32_t DSU_BCC1 = 0x24;
constexpr uint8_t STATUSB_DAL = 0x03;
constexpr uint8_t STATUSB_BCCD0 = 0x40;
constexpr uint8_t STATUSB_BCCD1 = 0x80;
constexpr uint32_t BOOTROM_PREFIX = 0x444247;     // "DBG" in bits 31:8 of a command
constexpr uint32_t BOOTROM_ANSWER = 0xEC000000;   // bits 31:8 of an answer
constexpr uint8_t BOOT_CMD_INIT = 0x55;
constexpr uint8_t BOOT_CMD_PARK = 0xAA;
constexpr uint8_t BOOT_CMD_CHIP_ERASE = 0xE3;
constexpr uint8_t BOOT_CMD_CHIP_ERASE_KEYED = 0xE2;

// NVMCTRL register offsets.
constexpr uint32_t NVM_CTRLA = 0x00;
constexpr uint32_t NVM_CTRLB = 0x04;
constexpr uint32_t NVM_CTRLC = 0x08;
constexpr uint32_t NVM_INTFLAG = 0x14;
constexpr uint32_t NVM_STATUS = 0x18;
constexpr uint32_t NVM_ADDR = 0x1C;
constexpr uint8_t CTRLC_MANW = 0x01;
constexpr uint8_t INTFLAG_W1C = 0x3F;
constexpr uint32_t ADDR_MASK = 0x00FFFFFF;
constexpr uint8_t CTRLA_KEY = 0xA5;
constexpr uint8_t CMD_ER = 0x02;
constexpr uint8_t CMD_WP = 0x04;
constexpr uint8_t CMD_PBC = 0x44;
constexpr uint8_t CMD_SDAL1 = 0x4A;
constexpr uint8_t CMD_SDAL0 = 0x4B;

// The bytes the BootROM's checks cover: the User Row's CRC those from 8 up to the CRC word; the
// BOCOR's CRC (at 8) its bytes 0 to 7, its hash (at 224) bytes 0 to 223.
constexpr uint32_t BOCOR_CRC_OFFSET = 8;
constexpr uint32_t BOCOR_HASH_OFFSET = 224;
constexpr uint32_t USER_ROW_CRC_START = 8;
// BOCOR bit 49, BCWEN: cleared, the row is closed to writes (a row erase or page write of it
// sets LOCKE) from the next reset; only the BootROM's full chip erase gives the shipped row back.
constexpr uint32_t BOCOR_BCWEN_BYTE = 6;
constexpr uint8_t BOCOR_BCWEN_BIT = 0x02;
constexpr uint32_t SCS_BASE = 0xE000E000;

// The first words of the configuration rows as shipped (the model's choice; the BootROM
// checks only their CRC and hash).
constexpr uint32_t USER_ROW_FACTORY[2] = {0xF7D7FE7F, 0xFFFFFFF9};
constexpr uint32_t BOCOR_FACTORY[2] = {0xFFFFFFFF, 0xFFFFFFFF};

uint32_t user_row_crc(const std::vector<uint8_t> &row, uint32_t crc_offset) {
  return bootrom_crc32(std::span(row).subspan(USER_ROW_CRC_START, crc_offset - USER_ROW_CRC_START));
}

uint32_t bocor_crc(const std::vector<uint8_t> &row) { return bootrom_crc32(std::span(row).first(BOCOR_CRC_OFFSET)); }

std::array<uint8_t, 32> bocor_hash(const std::vector<uint8_t> &row) {
  return bootrom_sha256(std::span(row).first(BOCOR_HASH_OFFSET));
}

uint32_t flash_bytes(const chip_params &params) {
  uint32_t kb = param_u32(params, "flash_kb", 64);
  if (kb == 0 || kb > 1024 || kb % 4 != 0)
    throw std::invalid_argument("saml1x: flash_kb must be a multiple of 4 between 4 and 1024");
  return kb * 1024u;
}

// The device-id families (DID bits 31:16) of the TrustZone parts: SAM L11, PIC32CM LS00, LS60.
bool secure_id(uint32_t did) {
  uint32_t family = did >> 16;
  return family == 0x2083 || family == 0x2086 || family == 0x2087;
}

// SAM L10 and L11 keep the User Row CRC at 0x1C, the PIC32CM parts at 0x20.
uint32_t crc_offset_of(uint32_t did) {
  uint32_t family = did >> 16;
  return family == 0x2083 || family == 0x2084 ? 0x1C : 0x20;
}

std::array<uint32_t, 4> key_param(const chip_params &params) {
  std::array<uint32_t, 4> key;
  key.fill(0xFFFFFFFF);
  auto it = params.find("ce_key");
  if (it == params.end()) return key;
  std::string text = it->second;
  for (size_t i = 0; i < key.size(); i++) {
    size_t comma = text.find(',');
    if ((comma == std::string::npos) != (i + 1 == key.size()))
      throw std::invalid_argument("saml1x: ce_key must be four numbers separated by commas");
    key[i] = param_u32({{"ce_key", text.substr(0, comma)}}, "ce_key", 0);
    text = comma == std::string::npos ? "" : text.substr(comma + 1);
  }
  return key;
}

}  // namespace

saml1x_chip::saml1x_chip(const chip_params &params)
    : flash(flash_bytes(params)),
      did_(param_u32(params, "id", 0x20830300)),
      secure_(param_u32(params, "secure", secure_id(did_)) != 0),
      user_row_crc_offset_(param_u32(params, "user_row_crc_offset", crc_offset_of(did_))),
      worn_(param_u32(params, "worn", 0) != 0),
      erase_op_(params),
      page_buffer_(PAGE_SIZE, 0xFF),
      nvm_op_(params) {
  if (user_row_crc_offset_ < USER_ROW_CRC_START + 4 || user_row_crc_offset_ > ROW_SIZE - 4 || user_row_crc_offset_ % 4)
    throw std::invalid_argument("saml1x: user_row_crc_offset must be a word offset within the User Row");
  uint32_t dal_param = param_u32(params, "dal", 2);
  if (dal_param > 2) throw std::invalid_argument("saml1x: dal must be 0, 1 or 2");
  dal.stored = dal.in_force = static_cast<uint8_t>(dal_param);
  core.cpuid = 0x411CD201;  // Cortex-M23

  for (uint32_t i = 0; i < 2; i++) {
    store_le(user_row.cells, 4 * i, 4, USER_ROW_FACTORY[i]);
    store_le(bocor.cells, 4 * i, 4, BOCOR_FACTORY[i]);
  }
  std::array<uint32_t, 4> key = key_param(params);
  for (uint32_t i = 0; i < 4; i++) store_le(bocor.cells, BOCOR_CEKEY2_OFFSET + 4 * i, 4, key[i]);
  seal_user_row();
  seal_bocor();
  user_row_factory_ = user_row.cells;
  bocor_factory_ = bocor.cells;

  auto buffer_write = [this](uint32_t addr, int size, uint32_t value) { return page_buffer_write(addr, size, value); };
  bus.map(0, flash.size(), stalling_read(nvm_op_, flash, 0), buffer_write, "flash");
  bus.map(USER_ROW_ADDR, ROW_SIZE, stalling_read(nvm_op_, user_row, USER_ROW_ADDR), buffer_write, "user row");
  bus.map(BOCOR_ADDR, ROW_SIZE, stalling_read(nvm_op_, bocor, BOCOR_ADDR), buffer_write, "bocor");
  map_register_block(
      bus, dsu::DSU_BASE + dsu::DSU_EXT, 0x100,
      [this](uint32_t offset, int size, uint32_t &value) { return dsu_read(offset, size, value); },
      [this](uint32_t offset, int size, uint32_t value) { return dsu_write(offset, size, value); }, "dsu");
  map_register_block(
      bus, nvmctrl_base(), 0x100,
      [this](uint32_t offset, int size, uint32_t &value) { return nvmctrl_read(offset, size, value); },
      [this](uint32_t offset, int size, uint32_t value) { return nvmctrl_write(offset, size, value); }, "nvmctrl");
  bus.gate = [this](uint32_t addr, bool) { return gate(addr); };
  core.on_system_reset = [this] { reset_peripherals(); };
  reset_peripherals();
}

// ---- Configuration rows --------------------------------------------------------------------

void saml1x_chip::seal_user_row() {
  store_le(user_row.cells, user_row_crc_offset_, 4, user_row_crc(user_row.cells, user_row_crc_offset_));
}

void saml1x_chip::seal_bocor() {
  store_le(bocor.cells, BOCOR_CRC_OFFSET, 4, bocor_crc(bocor.cells));
  std::array<uint8_t, 32> hash = bocor_hash(bocor.cells);
  std::copy(hash.begin(), hash.end(), bocor.cells.begin() + BOCOR_HASH_OFFSET);
}

uint8_t saml1x_chip::check_rows() const {
  if (user_row_crc(user_row.cells, user_row_crc_offset_) != load_le(user_row.cells, user_row_crc_offset_, 4))
    return BOOT_ERROR_USER_ROW;
  if (bocor_crc(bocor.cells) != load_le(bocor.cells, BOCOR_CRC_OFFSET, 4)) return BOOT_ERROR_BOCOR;
  std::array<uint8_t, 32> hash = bocor_hash(bocor.cells);
  if (!std::equal(hash.begin(), hash.end(), bocor.cells.begin() + BOCOR_HASH_OFFSET)) return BOOT_ERROR_BOCOR;
  return 0;
}

bool saml1x_chip::cekey2_disabled() const {
  for (uint32_t i = 0; i < 16; i++)
    if (bocor.cells[BOCOR_CEKEY2_OFFSET + i] != 0) return false;
  return true;
}

// ---- Reset and the BootROM -----------------------------------------------------------------

// A system reset cuts short an NVM operation in progress (it takes no effect) and a BootROM
// chip erase (it has erased the rows it reached), resets NVMCTRL and the BCC and puts the
// stored DAL in force.
// Out of reset the BootROM starts, unless the DSU holds the core in its reset extension: then it
// starts, listening to the debugger, when the extension ends.
void saml1x_chip::reset_peripherals() {
  nvm_op_.abandon();
  erase_op_.abandon();
  ctrlc_ = CTRLC_MANW;
  addr_ = 0;
  intflag_ = 0;
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  loaded_ = false;
  bcc0_full_ = bcc1_full_ = false;
  answer_.reset();
  dal.apply();
  bocor_writable_ = (bocor.cells[BOCOR_BCWEN_BYTE] & BOCOR_BCWEN_BIT) != 0;
  state_ = bootrom_state::off;
  if (!dsu_.active() && !core.in_reset()) bootrom_start(false);
}

void saml1x_chip::power_on() {
  dsu_.power_on();
  chip::power_on();
}

void saml1x_chip::run_ends() {
  nvm_op_.finish_unobserved();
  erase_op_.finish_unobserved();
}

void saml1x_chip::on_pins(bool nreset_high, bool swclk_high, bool) {
  dsu_.on_pins(nreset_high, swclk_high);
  if (!nreset_high) state_ = bootrom_state::off;
}

void saml1x_chip::bootrom_start(bool debugger) {
  state_ = debugger ? bootrom_state::starting : bootrom_state::booted;
  started_us_ = event_us_ = now_us();
  if (!debugger && check_rows() != 0) state_ = bootrom_state::failed;  // boots nothing
}

saml1x_chip::bootrom_state saml1x_chip::bootrom() {
  bootrom_run();
  return state_;
}

void saml1x_chip::post(uint8_t status, uint64_t delay_us) { answer_ = {event_us_ + delay_us, status}; }

// Lets the BootROM catch up with virtual time, each event at the time it falls due: the end of
// its start-up checks, the taking of a word waiting in BCC0, an answer, the end of a chip erase.
void saml1x_chip::bootrom_run() {
  for (bool progress = true; progress;) {
    progress = false;
    if (state_ == bootrom_state::starting && now_us() >= started_us_ + BOOTROM_START_US) {
      state_ = bootrom_state::interactive;
      event_us_ = started_us_ + BOOTROM_START_US;
      if (uint8_t error = check_rows()) post(error, 0);
      progress = true;
    }
    if (erase_op_.pending()) {
      uint64_t before = event_us_;
      event_us_ = now_us();
      erase_op_.complete_if_due();
      if (!erase_op_.pending()) progress = true;
      else event_us_ = before;
    }
    if (answer_ && now_us() >= answer_->first) {
      bcc1_ = BOOTROM_ANSWER | answer_->second;
      bcc1_full_ = true;
      event_us_ = answer_->first;
      answer_.reset();
      progress = true;
    }
    bool listening = state_ == bootrom_state::interactive || state_ == bootrom_state::key;
    uint64_t take_us = std::max(bcc0_written_us_ + BOOTROM_TAKE_US, event_us_);
    if (bcc0_full_ && listening && !answer_ && now_us() >= take_us) {
      bcc0_full_ = false;
      event_us_ = take_us;
      bootrom_command(bcc0_);
      progress = true;
    }
  }
}

void saml1x_chip::bootrom_command(uint32_t word) {
  if (state_ == bootrom_state::key) {
    key_[static_cast<size_t>(key_words_++)] = word;
    if (key_words_ < 4) return;
    // A CEKEY2 of zeros is no key: it disables the full chip erase, and no word sent matches it.
    bool match = !cekey2_disabled();
    for (uint32_t i = 0; i < 4; i++) match = match && key_[i] == load_le(bocor.cells, BOCOR_CEKEY2_OFFSET + 4 * i, 4);
    key_.fill(0);
    if (!match) {
      state_ = bootrom_state::interactive;
      return post(BOOT_ERROR_KEY);
    }
    return chip_erase();
  }
  if ((word >> 8) != BOOTROM_PREFIX) return post(BOOT_ERROR_COMMAND);
  switch (static_cast<uint8_t>(word)) {
    case BOOT_CMD_INIT: return post(BOOT_INIT_OK);
    case BOOT_CMD_PARK:
      // A BootROM whose checks failed parks nothing: it answers with their error again.
      if (uint8_t error = check_rows()) return post(error);
      state_ = bootrom_state::parked;
      park_count_++;
      return post(BOOT_PARKED);
    case BOOT_CMD_CHIP_ERASE:
      if (secure_) break;  // the TrustZone parts erase only with the key
      post(BOOT_COMMAND_VALID);
      return chip_erase();
    case BOOT_CMD_CHIP_ERASE_KEYED:
      if (!secure_) break;
      state_ = bootrom_state::key;
      key_words_ = 0;
      return post(BOOT_COMMAND_VALID);
    default: break;
  }
  post(BOOT_ERROR_COMMAND);
}

// The main flash erased, both configuration rows as shipped, full debug access from the next
// reset; the BootROM answers once it is done.
void saml1x_chip::chip_erase() {
  state_ = bootrom_state::erasing;
  // The erase began when the command was taken, which the model may see only later.
  uint64_t late_us = now_us() - event_us_;
  uint64_t erase_us = chip_erase_us();
  erase_op_.start(
      erase_us > late_us ? erase_us - late_us : 0,
      [this] {
        flash.erase(0, flash.size());
        user_row.cells = user_row_factory_;
        bocor.cells = bocor_factory_;
        dal.stored = 2;
        state_ = bootrom_state::interactive;
        post(BOOT_SUCCESS, 0);
      },
      [this](uint64_t elapsed_us, uint64_t duration_us) {
        uint64_t rows = flash.size() / ROW_SIZE * elapsed_us / duration_us;
        flash.erase(0, static_cast<uint32_t>(rows) * ROW_SIZE);
      });
}

// ---- Access rules --------------------------------------------------------------------------

bus_status saml1x_chip::gate(uint32_t addr) {
  if (addr - dsu::DSU_BASE < dsu::DSU_SIZE) return bus_status::ok;
  bootrom_run();
  if (dal.in_force == 0) return bus_status::fault;
  bool memory = addr < flash.size() || addr - USER_ROW_ADDR < ROW_SIZE || addr - BOCOR_ADDR < ROW_SIZE ||
                addr - nvmctrl_base() < 0x100;
  if (!memory) return bus_status::ok;
  if (!flash_free()) return bus_status::fault;
  if (dal.in_force == 1) {
    if (addr - BOCOR_ADDR < ROW_SIZE) return bus_status::fault;
    if (secure_ && (addr < flash.size() || addr - USER_ROW_ADDR < ROW_SIZE)) return bus_status::fault;
  }
  return bus_status::ok;
}

// ---- DSU -----------------------------------------------------------------------------------

bus_status saml1x_chip::dsu_read(uint32_t offset, int size, uint32_t &value) {
  bootrom_run();
  if (offset == DSU_BCC1 && size == 4) {
    value = bcc1_;
    bcc1_full_ = false;
    return bus_status::ok;
  }
  value = 0;
  for (int i = 0; i < size; i++) {
    uint32_t reg = offset + static_cast<uint32_t>(i);
    uint8_t b = 0;
    if (reg == dsu::STATUSA) b = dsu_.active() ? dsu::STATUSA_CRSTEXT : 0;
    else if (reg == dsu::STATUSB)
      b = static_cast<uint8_t>((dal.in_force & STATUSB_DAL) | (bcc0_full_ ? STATUSB_BCCD0 : 0) |
                               (bcc1_full_ ? STATUSB_BCCD1 : 0));
    else b = dsu::did_byte(did_, reg);
    value |= static_cast<uint32_t>(b) << (8 * i);
  }
  return bus_status::ok;
}

bus_status saml1x_chip::dsu_write(uint32_t offset, int size, uint32_t value) {
  bootrom_run();
  if (offset == DSU_BCC0 && size == 4) {
    bcc0_ = value;
    bcc0_full_ = true;
    bcc0_written_us_ = now_us();
    return bus_status::ok;
  }
  // STATUSA.CRSTEXT: the core leaves its reset extension into the BootROM, which listens. CTRL.CE
  // does nothing on these parts: the BootROM alone erases.
  if (offset <= dsu::STATUSA && offset + static_cast<uint32_t>(size) > dsu::STATUSA &&
      (byte_of(value, dsu::STATUSA - offset) & dsu::STATUSA_CRSTEXT) && dsu_.release())
    bootrom_start(true);
  return bus_status::ok;
}

// ---- NVMCTRL -------------------------------------------------------------------------------

bus_status saml1x_chip::nvmctrl_read(uint32_t offset, int size, uint32_t &value) {
  nvm_op_.complete_if_due();
  value = 0;
  for (int i = 0; i < size; i++) {
    uint32_t at = offset + static_cast<uint32_t>(i);
    uint8_t b = 0;
    if (at == NVM_CTRLC) b = ctrlc_;
    else if (at == NVM_INTFLAG) b = intflag_;
    else if (at == NVM_STATUS) b = static_cast<uint8_t>((nvm_op_.pending() ? 0 : STATUS_READY) | (loaded_ ? STATUS_LOAD : 0));
    else if (at - NVM_ADDR < 4) b = byte_of(addr_, at - NVM_ADDR);
    value |= static_cast<uint32_t>(b) << (8 * i);
  }
  return bus_status::ok;
}

bus_status saml1x_chip::nvmctrl_write(uint32_t offset, int size, uint32_t value) {
  nvm_op_.complete_if_due();
  // A command written while READY is low is ignored and sets PROGE. Register writes do not
  // stall (only the AHB writes into the page buffer do): ADDR and the configuration registers
  // take a write at once, and the operation in progress keeps the address it started with.
  bool command = offset == NVM_CTRLA || offset == NVM_CTRLA + 1;
  if (command && nvm_op_.pending()) {
    intflag_ |= INTFLAG_PROGE;
    return bus_status::ok;
  }
  if (command) {
    execute(static_cast<uint16_t>(command_halfword(value, size, offset - NVM_CTRLA)));
    return bus_status::ok;
  }
  for (int i = 0; i < size; i++) {
    uint32_t at = offset + static_cast<uint32_t>(i);
    uint32_t b = byte_of(value, static_cast<uint32_t>(i));
    if (at == NVM_CTRLC) ctrlc_ = static_cast<uint8_t>(b & CTRLC_MANW);
    else if (at == NVM_INTFLAG) intflag_ = static_cast<uint8_t>(intflag_ & ~(b & INTFLAG_W1C));
    else if (at - NVM_ADDR < 4) addr_ = merge_byte(addr_, at - NVM_ADDR, b, ADDR_MASK);
  }
  return bus_status::ok;
}

// The cells that hold addr (main flash, User Row or BOCOR) and the offset in them, or null.
nor_flash *saml1x_chip::cells_at(uint32_t addr, uint32_t &offset) {
  if (addr < flash.size()) {
    offset = addr;
    return &flash;
  }
  if (addr - USER_ROW_ADDR < ROW_SIZE) {
    offset = addr - USER_ROW_ADDR;
    return &user_row;
  }
  if (addr - BOCOR_ADDR < ROW_SIZE) {
    offset = addr - BOCOR_ADDR;
    return &bocor;
  }
  return nullptr;
}

void saml1x_chip::execute(uint16_t ctrla) {
  if ((ctrla >> 8) != CTRLA_KEY) {
    intflag_ |= INTFLAG_KEYE;  // the command is not executed
    return;
  }
  uint8_t cmd = static_cast<uint8_t>(ctrla & 0x7F);
  uint32_t offset = 0;
  nor_flash *cells = cells_at(addr_, offset);
  auto done = [this] { intflag_ |= INTFLAG_DONE; };
  switch (cmd) {
    case CMD_ER:
      if (!cells) break;
      if (gate(addr_) != bus_status::ok || !writable(cells)) {
        intflag_ |= INTFLAG_LOCKE;
        return;
      }
      nvm_op_.start(ROW_ERASE_US, [cells, row = offset & ~(ROW_SIZE - 1), done] {
        cells->erase(row, ROW_SIZE);
        done();
      });
      return;
    case CMD_WP:
      if (!cells) break;
      return write_page(addr_);
    case CMD_PBC:
      std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
      loaded_ = false;
      intflag_ |= INTFLAG_DONE;
      return;
    case CMD_SDAL0:
    case CMD_SDAL1: {
      uint8_t level = cmd == CMD_SDAL0 ? 0 : 1;
      nvm_op_.start(PAGE_WRITE_US, [this, level, done] {
        dal.stored = std::min(dal.stored, level);
        done();
      });
      return;
    }
    default:
      break;
  }
  intflag_ |= INTFLAG_PROGE;  // not a command of this controller, or not at this address
}

// Writes the page buffer into the page that holds addr and empties the buffer. The cells only
// lose bits: a page that was not erased keeps its zeros.
void saml1x_chip::write_page(uint32_t addr) {
  uint32_t page = addr & ~(PAGE_SIZE - 1);
  std::vector<uint8_t> data = page_buffer_;
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  loaded_ = false;
  uint32_t offset = 0;
  nor_flash *cells = cells_at(page, offset);
  if (gate(page) != bus_status::ok || !writable(cells)) {
    intflag_ |= INTFLAG_LOCKE;
    return;
  }
  // Worn cells take no charge: the write runs its time, leaves them as they were and ends with
  // NVME.
  nvm_op_.start(PAGE_WRITE_US, [this, cells, offset, data] {
    if (worn_) intflag_ |= INTFLAG_NVME;
    else cells->program(offset, data.data(), PAGE_SIZE);
    intflag_ |= INTFLAG_DONE;
  });
}

// Writes to the flash and the rows go to the page buffer, 16 or 32 bits at a time, and set
// ADDR. With CTRLC.MANW clear, writing the last location of a page starts its write.
bus_status saml1x_chip::page_buffer_write(uint32_t addr, int size, uint32_t value) {
  bus_status stored = page_buffer_store(page_buffer_, nvm_busy(), addr, size, value);
  if (stored != bus_status::ok) return stored;
  uint32_t offset = addr & (PAGE_SIZE - 1);
  addr_ = addr & ADDR_MASK;
  loaded_ = true;
  if (!(ctrlc_ & CTRLC_MANW) && offset + static_cast<uint32_t>(size) == PAGE_SIZE) write_page(addr);
  return bus_status::ok;
}

// ---- State kept between runs ---------------------------------------------------------------

void saml1x_chip::save(chip_state &state) const {
  state["flash"] = flash.cells;
  state["user_row"] = user_row.cells;
  state["bocor"] = bocor.cells;
  dal.save(state, "dal");
}

void saml1x_chip::load(const chip_state &state) {
  load_cells(state, "saml1x: ", "flash", flash.cells, true);
  load_cells(state, "saml1x: ", "user_row", user_row.cells, true);
  load_cells(state, "saml1x: ", "bocor", bocor.cells, true);
  dal.load(state, "dal");
  if (dal.stored > 2 || dal.in_force > 2) throw std::invalid_argument("saml1x: saved dal is not 0, 1 or 2");
  // The chip was left running: the BootROM booted it, or stopped on its checks.
  bootrom_start(false);
}

namespace {
std::unique_ptr<chip> make_saml1x(const chip_params &params) { return std::make_unique<saml1x_chip>(params); }
}  // namespace

SIM_REGISTER_CHIP(saml1x, make_saml1x);

}  // namespace sim
