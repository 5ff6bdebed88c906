// What the drivers of the Atmel/Microchip chips reached through the Device Service Unit (DSU)
// share: the reset into the DSU's reset extension, the halt at the reset vector, the
// identification by DSU_DID, the DSU chip erase, the bounded wait on the flash controller with
// its error check, and the block-wise verify report and read of a flash, which the EEFC drivers
// use too.
#pragma once

#include <cstdint>
#include <span>

#include "target.h"

// DSU registers, through the DSU's external-access range.
constexpr uint32_t DSU_CTRL = 0x41002100;
constexpr uint32_t DSU_STATUSA = 0x41002101;
constexpr uint32_t DSU_STATUSB = 0x41002102;
constexpr uint32_t DSU_DID = 0x41002118;
constexpr uint32_t DSU_CTRL_CE = 0x10;
constexpr uint32_t DSU_STATUSA_DONE = 0x01;
constexpr uint32_t DSU_STATUSA_CRSTEXT = 0x02;
constexpr uint32_t DSU_STATUSB_PROT = 0x01;
// The chip-erase lock of the parts that have one (SAM D5x/E5x, PIC32CM JH): while it is set the
// DSU discards a chip erase.
constexpr uint32_t DSU_STATUSB_CELCK = 0x20;
constexpr uint32_t DSU_DID_REVISION_MASK = 0x00000F00;

// The key in bits 15:8 of every NVMCTRL command.
constexpr uint32_t NVMCTRL_CMDEX = 0xA500;

// Pulses reset with SWCLK held low, so that the DSU keeps the core in its reset extension, and
// brings the link up again.
void atmel_reset_with_extension();

// Halts the core at its reset vector: debug on, vector catch, system reset, then release from
// the reset extension so that the catch stops the core at its first instruction.
void atmel_halt_at_reset_vector();

// Reads DSU_DID, takes the first row of devices whose id equals it with the revision (bits
// 11:8) cleared and prints the target line with its name and revision; ends the run with the
// whole DID when no row matches.
template <typename device_t>
const device_t &atmel_identify(std::span<const device_t> devices);

// The parts of atmel_identify() that reach the engine and the console.
uint32_t atmel_read_did();
void atmel_report_target(const char *name, uint32_t did);
[[noreturn]] void atmel_unknown_device(uint32_t did);

// The protection check at the end of a selection: an unprotected chip (DSU STATUSB.PROT clear)
// is halted at its reset vector; a protected one ends the run unless unlock was requested, in
// which case the core stays in its reset extension for the chip erase.
void atmel_select_protection(bool unlock);

// The selection of a chip whose DSU erases it: the reset into the extension, the
// identification, the options copied into target_options and checked against the device's
// flash size in units of block_size, then the protection check. The device found.
template <typename device_t>
const device_t &atmel_dsu_select(std::span<const device_t> devices, const target_options_t *options,
                                 target_options_t &target_options, int32_t block_size);

// The DSU chip erase, which clears the main flash and the security bit: DSU STATUSB read first,
// and when one of lock_bits (the part's chip-erase lock, 0 where it has none) is set, the run
// ends saying that the chip refuses a chip erase and why; then DONE cleared, CE, a settling
// pause, a bounded wait for DONE, and a reset into the extension and a halt at the reset vector.
// A chip that discards the erase never sets DONE: the wait's error says so, with STATUSB.
void atmel_dsu_chip_erase(uint32_t lock_bits = 0);

// A flash controller as the command helpers see it: where commands and addresses go, the
// register that carries READY and the register that carries the error bits.
struct atmel_nvm_t {
  uint32_t command_addr;  // half-word command register (key 0xA5 in bits 15:8)
  uint32_t addr_addr;     // word address register
  int addr_shift;         // ADDR holds the byte address shifted right by this much
  uint32_t status_addr;   // register holding READY
  int status_width;       // 1 or 2 bytes
  uint32_t ready_mask;
  uint32_t flag_addr;     // register holding the error bits (written 1 to clear)
  int flag_width;         // 1 or 2 bytes
  uint32_t error_mask;
  const char *flag_name;  // the error register's datasheet name, e.g. "INTFLAG"
  // Names of the error bits, by bit number (null where a bit is no error bit).
  std::span<const char *const> bit_names;
  int32_t timeout_ms;
  // The probe's match retries for the waits of a batch, sized to the controller's longest
  // command (0: the count in force is kept).
  int match_retries = 0;
};

// Runs one command: ADDR <- addr (unless set_addr is false), the error bits cleared and the
// command written, all in one packet; then atmel_nvm_wait().
void atmel_nvm_command(const atmel_nvm_t &nvm, uint32_t command, uint32_t addr, const char *what,
                       bool set_addr = true);

// The same for a command that follows writes the controller started by itself (automatic page
// writes): the ADDR write, which the bus holds until those writes end, is followed in the same
// packet by a read of the error bits before they are cleared; an error bit there ends the run
// naming previous and previous_addr.
void atmel_nvm_command_after(const atmel_nvm_t &nvm, uint32_t command, uint32_t addr, const char *what,
                             const char *previous, uint32_t previous_addr);

// Waits, bounded by nvm.timeout_ms, until READY is set; each poll reads the error register in
// the same packet, after the status. Once READY is set, an error bit ends the run naming the
// operation (what), the address it was given and the bits.
void atmel_nvm_wait(const atmel_nvm_t &nvm, const char *what, uint32_t addr);

// Controller commands queued together and sent in one transfer. A wait for READY is a
// value-match read done by the probe, which holds what follows it in its packet until READY is
// set, and is followed by a read of the error bits that names an operation and its address. Each
// command clears the error bits first, so each read holds the bits of the command before it
// only. Once sent, the first read that found an error bit ends the run, naming its operation,
// address and bits.
struct atmel_nvm_batch_t {
  static constexpr int MAX_CHECKS = 8;
  struct check_t {
    int response;  // the index of the error bits' read among the batch's requests
    const char *what;
    uint32_t addr;
  };
  const atmel_nvm_t *nvm;
  int requests;  // requests queued so far
  check_t checks[MAX_CHECKS];
  int count;
};

// An empty batch for the controller nvm.
atmel_nvm_batch_t atmel_nvm_batch(const atmel_nvm_t &nvm);
// Queues a wait for READY, bounded by nvm.timeout_ms (its time-out names what), and the read of
// the error bits that is checked for what at addr.
void atmel_nvm_batch_wait(atmel_nvm_batch_t &batch, const char *what, uint32_t addr);
// Queues the error bits cleared, ADDR <- addr (unless set_addr is false) and the command. The
// controller must be ready: a wait comes before it in the batch.
void atmel_nvm_batch_command(atmel_nvm_batch_t &batch, uint32_t command, uint32_t addr, bool set_addr = true);
// Queues a word write of a controller register (a configuration that the commands need).
void atmel_nvm_batch_write_word(atmel_nvm_batch_t &batch, uint32_t addr, uint32_t value);
// Queues size bytes of data (a whole number of words) written to addr on, a word at a time: the
// page buffer's data behind the batch's waits.
void atmel_nvm_batch_write_data(atmel_nvm_batch_t &batch, uint32_t addr, const uint8_t *data, int32_t size);
// Sends the batch and checks its error reads in order.
void atmel_nvm_batch_send(atmel_nvm_batch_t &batch);

// Compares file_size bytes of the flash mapped at flash_addr, from offset, with file_data,
// block_size bytes per block read; after block i a "." when i is a multiple of blocks_per_dot.
// At the first difference the detail line (verbose, with the bus address) and "verification
// failed".
void atmel_verify(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot,
                  uint32_t flash_addr = 0);

// Reads size bytes of the flash mapped at flash_addr, from offset, into file_data, block_size
// bytes per block read (a "." after block i when i is a multiple of blocks_per_dot), and saves
// them to file_name.
void atmel_read(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot,
                uint32_t flash_addr = 0);

template <typename device_t>
const device_t &atmel_dsu_select(std::span<const device_t> devices, const target_options_t *options,
                                 target_options_t &target_options, int32_t block_size) {
  atmel_reset_with_extension();
  const device_t &device = atmel_identify(devices);
  target_options = *options;
  target_check_options(&target_options, static_cast<int32_t>(device.flash_size), block_size);
  atmel_select_protection(options->unlock);
  return device;
}

template <typename device_t>
const device_t &atmel_identify(std::span<const device_t> devices) {
  uint32_t did = atmel_read_did();
  for (const device_t &device : devices) {
    if (device.id == (did & ~DSU_DID_REVISION_MASK)) {
      atmel_report_target(device.name, did);
      return device;
    }
  }
  atmel_unknown_device(did);
}
