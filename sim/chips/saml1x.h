// A Cortex-M23 SAM L10/L11 or PIC32CM LE/LS chip as the debugger sees it: the Device Service
// Unit (identity, the reset extension, the debug access level, the Boot Communication Channel
// BCC0/BCC1), the BootROM that runs after every reset (its checks of the configuration rows,
// the park, the plain and the keyed chip erase), and the NVMCTRL of this generation (at its
// secure base on the TrustZone parts; CTRLA commands with the 0xA5 key, STATUS.READY, the error
// flags of INTFLAG, 64-byte pages written by themselves once full, 256-byte rows), with the User
// Row and the Boot Configuration Row (BOCOR).
//
// The BootROM checks at every start the User Row's CRC (of its bytes from 8 up to the CRC) and
// the BOCOR's CRC (of bytes 0 to 7, at 8) and SHA-256 hash (of bytes 0 to 223, at 224), with
// checks of its own (saml1x_digest.h). When one fails it posts an error status in BCC1 before
// any command and boots nothing; only a chip erase, which returns both rows to their shipped
// contents, brings it back.
//
// On the TrustZone parts the full chip erase (ChipErase_ALL, command 0xE2) takes the 128-bit
// key CEKEY2 of the BOCOR (bytes 0x30 to 0x3F) in four words; a CEKEY2 of zeros disables it. The
// BOCOR's BCWEN bit (49) cleared closes the row to writes from the next reset, so a CEKEY2 of
// zeros can then never be written back: such a chip has no full chip erase any more.
//
// NVMCTRL: a command written while READY is low is ignored and sets PROGE; only the page-buffer
// writes (and reads of the cells) stall while it is busy. A page write into worn cells (worn=1)
// leaves them as they were and sets NVME.
//
// The debug access level (DAL) is stored by the SDAL commands and by a chip erase (back to 2),
// and in force from the next reset. DAL 0 leaves the debugger the DSU alone; DAL 1 takes the
// BOCOR away and, on the TrustZone parts (whose shipped configuration makes all of the flash
// secure), the flash and the User Row too. Until the BootROM has parked the core (or booted the
// firmware) the debugger reaches nothing but the DSU either.
//
// Parameters: id (the DSU DID with its revision nibble, default 0x20830300, a SAM L11E16A rev
// D), flash_kb (default 64), secure (the TrustZone parts: default from the id, 1 for the SAM L11
// and PIC32CM LS ids), user_row_crc_offset (default from the id: 0x1C on the SAM L10/L11, 0x20
// on the PIC32CM parts), dal (stored at the start, default 2), ce_key (the chip-erase key in the
// shipped BOCOR, CEKEY2: four numbers separated by commas, default all 0xFFFFFFFF), worn (1:
// every page write fails with NVME), stuck_busy (1: no NVM operation and no BootROM chip erase
// ever finishes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "chip.h"
#include "chips/atmel_dsu.h"
#include "flash_operation.h"

namespace sim {

class saml1x_chip : public chip {
 public:
  static constexpr uint32_t PAGE_SIZE = 64;
  static constexpr uint32_t ROW_SIZE = 256;
  static constexpr uint32_t USER_ROW_ADDR = 0x00804000;
  static constexpr uint32_t BOCOR_ADDR = 0x0080C000;
  static constexpr uint32_t NVMCTRL_BASE = 0x41004000;
  static constexpr uint32_t NVMCTRL_SECURE_BASE = 0x41005000;
  static constexpr uint32_t BOCOR_CEKEY2_OFFSET = 0x30;  // the full chip erase's key, four words

  // NVMCTRL INTFLAG bits (written 1 to clear) and STATUS bits.
  static constexpr uint8_t INTFLAG_DONE = 1u << 0;
  static constexpr uint8_t INTFLAG_PROGE = 1u << 1;
  static constexpr uint8_t INTFLAG_LOCKE = 1u << 2;
  static constexpr uint8_t INTFLAG_NVME = 1u << 3;
  static constexpr uint8_t INTFLAG_KEYE = 1u << 4;
  static constexpr uint8_t STATUS_LOAD = 1u << 1;
  static constexpr uint8_t STATUS_READY = 1u << 2;

  // BootROM statuses (the low byte of 0xEC0000xx in BCC1). The error codes are the model's own:
  // the driver only tells the expected status from any other.
  static constexpr uint8_t BOOT_INIT_OK = 0x20;
  static constexpr uint8_t BOOT_SUCCESS = 0x21;
  static constexpr uint8_t BOOT_COMMAND_VALID = 0x24;
  static constexpr uint8_t BOOT_PARKED = 0x39;
  static constexpr uint8_t BOOT_ERROR_COMMAND = 0x40;    // a command it does not take now
  static constexpr uint8_t BOOT_ERROR_KEY = 0x41;        // the chip-erase key does not match
  static constexpr uint8_t BOOT_ERROR_USER_ROW = 0x42;   // the User Row's CRC does not match
  static constexpr uint8_t BOOT_ERROR_BOCOR = 0x43;      // the BOCOR's CRC or hash does not match

  // Operation times. The SAM L10/L11 datasheet's NVM characteristics give a row erase and a
  // page write of a few milliseconds at most; the model takes 6 ms and 2.5 ms, as for the SAM
  // D21. The BootROM's chip erase goes through the flash row by row: estimated at 2 ms a row
  // (0.5 s for 64 KB, 4.2 s for 512 KB). Its start-up checks are estimated at 1 ms and an
  // answer at 50 us. The taking of a BCC0 word is estimated at 400 us: the BootROM runs from
  // its start-up clock and takes each word in a polling loop among its other work, and the
  // datasheet gives no figure; that is longer than a high-speed bulk round trip (250 us), so a
  // debugger that writes the next word without seeing BCCD0 clear overwrites the last one.
  static constexpr uint64_t ROW_ERASE_US = 6000;
  static constexpr uint64_t PAGE_WRITE_US = 2500;
  static constexpr uint64_t CHIP_ERASE_ROW_US = 2000;
  static constexpr uint64_t BOOTROM_START_US = 1000;
  static constexpr uint64_t BOOTROM_TAKE_US = 400;
  static constexpr uint64_t BOOTROM_ANSWER_US = 50;

  // Where the BootROM is: not started (the core in reset), checking, listening for a command
  // (interactive), waiting for the key words of a keyed chip erase, erasing, or done (the core
  // parked for the debugger, or the firmware booted).
  enum class bootrom_state { off, starting, interactive, key, erasing, parked, booted, failed };

  explicit saml1x_chip(const chip_params &params);
  saml1x_chip(const saml1x_chip &) = delete;  // the bus handlers hold this chip's address
  saml1x_chip &operator=(const saml1x_chip &) = delete;

  void on_pins(bool nreset_high, bool swclk_high, bool swdio_high) override;
  void save(chip_state &state) const override;
  void load(const chip_state &state) override;
  void power_on() override;
  void run_ends() override;

  // Non-volatile state.
  nor_flash flash;
  nor_flash user_row{ROW_SIZE};
  nor_flash bocor{ROW_SIZE};
  deferred_setting<uint8_t> dal;

  // Writes the CRC (and for the BOCOR the hash) that the BootROM checks into a row's cells, for
  // tests that set rows up; the cells are replaced, not programmed.
  void seal_user_row();
  void seal_bocor();

  // Volatile state, for tests to inspect.
  bool secure() const { return secure_; }
  uint32_t nvmctrl_base() const { return secure_ ? NVMCTRL_SECURE_BASE : NVMCTRL_BASE; }
  bootrom_state bootrom();
  int park_count() const { return park_count_; }
  bool nvm_busy() { return nvm_op_.busy(); }
  uint8_t intflag() const { return intflag_; }
  uint64_t chip_erase_us() const { return CHIP_ERASE_ROW_US * (flash.size() / ROW_SIZE); }

 private:
  uint32_t did_;
  bool secure_;
  uint32_t user_row_crc_offset_;
  bool worn_;
  std::vector<uint8_t> user_row_factory_, bocor_factory_;
  dsu_reset_extension dsu_{core};

  // BootROM and the BCC.
  bootrom_state state_ = bootrom_state::off;
  uint64_t started_us_ = 0;
  uint64_t event_us_ = 0;  // when the BootROM's last event took place
  bool bcc0_full_ = false;
  uint32_t bcc0_ = 0;
  uint64_t bcc0_written_us_ = 0;
  bool bcc1_full_ = false;
  uint32_t bcc1_ = 0;
  std::optional<std::pair<uint64_t, uint8_t>> answer_;  // a status to post, and when
  std::array<uint32_t, 4> key_{};
  int key_words_ = 0;
  int park_count_ = 0;
  flash_operation erase_op_;

  // NVMCTRL.
  uint8_t ctrlc_ = 1;  // MANW
  uint32_t addr_ = 0;
  uint8_t intflag_ = 0;
  bool bocor_writable_ = true;  // BCWEN as it was at the last reset
  std::vector<uint8_t> page_buffer_;
  bool loaded_ = false;
  flash_operation nvm_op_;

  void reset_peripherals();
  void bootrom_start(bool debugger);
  void bootrom_run();
  void bootrom_command(uint32_t word);
  void post(uint8_t status, uint64_t delay_us = BOOTROM_ANSWER_US);
  uint8_t check_rows() const;
  bool cekey2_disabled() const;
  bool writable(const nor_flash *cells) const { return cells != &bocor || bocor_writable_; }
  void chip_erase();
  bool flash_free() const { return state_ == bootrom_state::parked || state_ == bootrom_state::booted; }
  bus_status gate(uint32_t addr);

  bus_status dsu_read(uint32_t offset, int size, uint32_t &value);
  bus_status dsu_write(uint32_t offset, int size, uint32_t value);
  bus_status nvmctrl_read(uint32_t offset, int size, uint32_t &value);
  bus_status nvmctrl_write(uint32_t offset, int size, uint32_t value);
  void execute(uint16_t ctrla);

  nor_flash *cells_at(uint32_t addr, uint32_t &offset);
  bus_status page_buffer_write(uint32_t addr, int size, uint32_t value);
  void write_page(uint32_t page_addr);
};

}  // namespace sim
