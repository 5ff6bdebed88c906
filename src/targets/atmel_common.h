// What the drivers of the Atmel/Microchip chips reached through the Device Service Unit (DSU)
// share: the reset into the DSU's reset extension, the halt at the reset vector, the
// identification by DSU_DID, the DSU chip erase, the bounded wait on the flash controller with
// its error check, and the block-wise verify report and read of a flash mapped from address 0.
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

// The DSU chip erase, which clears the main flash and the security bit: DONE cleared, CE, a
// settling pause, a bounded wait for DONE, then a reset into the extension and a halt at the
// reset vector.
void atmel_dsu_chip_erase();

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

// Compares file_size bytes of the flash from offset with file_data, block_size bytes per block
// read; after block i a "." when i is a multiple of blocks_per_dot. At the first difference the
// detail line (verbose) and "verification failed".
void atmel_verify(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot);

// Reads size bytes of the flash from offset into file_data, block_size bytes per block read
// (a "." after block i when i is a multiple of blocks_per_dot), and saves them to file_name.
void atmel_read(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot);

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
