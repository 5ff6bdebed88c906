#include "atmel_common.h"

#include <string>

#include "console.h"
#include "cortex_m.h"
#include "dap/dap.h"
#include "flash_blocks.h"
#include "le_bytes.h"
#include "target_wait.h"

namespace {

// After the reset pulse, before the link is brought up again.
constexpr int32_t RESET_SETTLE_MS = 10;
// A DSU chip erase of the largest flash takes well under a second; 120 s means the chip is
// dead, not slow.
constexpr int32_t CHIP_ERASE_TIMEOUT_MS = 120000;
// The chip erase is left alone this long before DONE is polled.
constexpr int32_t CHIP_ERASE_SETTLE_MS = 100;

// Queued accesses of a controller register of width 1 or 2 bytes.
void read_req(uint32_t addr, int width) {
  ALWAYS_ASSERT(width == 1 || width == 2);
  if (width == 1) dap_read_byte_req(addr);
  else dap_read_half_req(addr);
}

void write_req(uint32_t addr, int width, uint32_t value) {
  ALWAYS_ASSERT(width == 1 || width == 2);
  if (width == 1) dap_write_byte_req(addr, value);
  else dap_write_half_req(addr, value);
}

// Ends the run when an error bit is set in flags, naming the bits, the operation and its address.
void check_errors(const atmel_nvm_t &nvm, uint32_t flags, const char *what, uint32_t addr) {
  uint32_t errors = flags & nvm.error_mask;
  if (errors == 0) return;
  std::string names;
  for (size_t bit = 0; bit < nvm.bit_names.size(); bit++) {
    if (((errors >> bit) & 1u) && nvm.bit_names[bit]) {
      if (!names.empty()) names += " ";
      names += nvm.bit_names[bit];
    }
  }
  error_exit("%s at address 0x%08x failed (NVMCTRL %s = 0x%0*x: %s)", what, addr, nvm.flag_name, 2 * nvm.flag_width,
             flags, names.c_str());
}

// Why the chip refuses a chip erase, by its DSU STATUSB and the part's lock bits: null where
// nothing it reports forbids one.
const char *chip_erase_refusal(uint32_t statusb, uint32_t lock_bits) {
  return (statusb & lock_bits & DSU_STATUSB_CELCK) ? "the chip-erase is locked" : nullptr;
}

}  // namespace

void atmel_reset_with_extension() {
  dap_reset_target_hw(0);
  sleep_ms(RESET_SETTLE_MS);
  dap_reset_link();
}

void atmel_halt_at_reset_vector() {
  cortex_m_halt_at_reset();
  dap_write_byte(DSU_STATUSA, DSU_STATUSA_CRSTEXT);
}

uint32_t atmel_read_did() { return dap_read_word(DSU_DID); }

void atmel_report_target(const char *name, uint32_t did) {
  uint32_t revision = (did >> 8) & 0xF;
  verbose("Target: %s (Rev %c)\n", name, static_cast<int>('A' + revision));
}

void atmel_unknown_device(uint32_t did) { error_exit("unknown target device (DSU_DID = 0x%08x)", did); }

void atmel_select_protection(bool unlock) {
  if ((dap_read_byte(DSU_STATUSB) & DSU_STATUSB_PROT) == 0) {
    atmel_halt_at_reset_vector();
    return;
  }
  if (!unlock) error_exit("target is locked, unlock is necessary");
  // Protected and to be unlocked: the core stays in its reset extension for the chip erase.
}

// A lock the DSU reports is read before the erase; a chip that discards the erase for a reason
// it does not report never sets DONE, and the bounded wait then says so. DONE is cleared first:
// a second erase in the same run (unlock, then erase) would otherwise find it still set by the
// first and reset the chip while its own erase runs.
void atmel_dsu_chip_erase(uint32_t lock_bits) {
  uint32_t statusb = dap_read_byte(DSU_STATUSB);
  if (const char *why = chip_erase_refusal(statusb, lock_bits))
    error_exit("the chip refuses a chip erase: %s (DSU STATUSB = 0x%02x: CELCK)", why, statusb);
  dap_write_byte(DSU_STATUSA, DSU_STATUSA_DONE);
  dap_write_byte(DSU_CTRL, DSU_CTRL_CE);
  sleep_ms(CHIP_ERASE_SETTLE_MS);
  target_deadline_t deadline = target_deadline_start(CHIP_ERASE_TIMEOUT_MS, "DSU chip erase");
  for (;;) {
    bool late = target_deadline_passed(deadline);
    dap_read_byte_req(DSU_STATUSA);
    dap_read_byte_req(DSU_STATUSB);
    dap_transfer();
    uint32_t statusa = dap_get_response(0);
    statusb = dap_get_response(1);
    if (statusa & DSU_STATUSA_DONE) break;
    if (late) {
      const char *why = chip_erase_refusal(statusb, lock_bits);
      error_exit("DSU chip erase did not complete in %d ms (last status 0x%08x): the chip refuses a chip erase (%s; "
                 "DSU STATUSB = 0x%02x)",
                 CHIP_ERASE_TIMEOUT_MS, statusa, why ? why : "it discarded the command", statusb);
    }
  }

  atmel_reset_with_extension();
  atmel_halt_at_reset_vector();
}

void atmel_nvm_command(const atmel_nvm_t &nvm, uint32_t command, uint32_t addr, const char *what, bool set_addr) {
  if (set_addr) dap_write_word_req(nvm.addr_addr, addr >> nvm.addr_shift);
  write_req(nvm.flag_addr, nvm.flag_width, nvm.error_mask);
  dap_write_half_req(nvm.command_addr, command);
  dap_transfer();
  atmel_nvm_wait(nvm, what, addr);
}

void atmel_nvm_command_after(const atmel_nvm_t &nvm, uint32_t command, uint32_t addr, const char *what,
                             const char *previous, uint32_t previous_addr) {
  dap_write_word_req(nvm.addr_addr, addr >> nvm.addr_shift);
  read_req(nvm.flag_addr, nvm.flag_width);
  write_req(nvm.flag_addr, nvm.flag_width, nvm.error_mask);
  dap_write_half_req(nvm.command_addr, command);
  dap_transfer();
  check_errors(nvm, dap_get_response(1), previous, previous_addr);
  atmel_nvm_wait(nvm, what, addr);
}

void atmel_nvm_wait(const atmel_nvm_t &nvm, const char *what, uint32_t addr) {
  target_deadline_t deadline = target_deadline_start(nvm.timeout_ms, what);
  for (;;) {
    bool late = target_deadline_passed(deadline);
    read_req(nvm.status_addr, nvm.status_width);
    read_req(nvm.flag_addr, nvm.flag_width);
    dap_transfer();
    uint32_t status = dap_get_response(0);
    uint32_t flags = dap_get_response(1);
    if (status & nvm.ready_mask) {
      check_errors(nvm, flags, what, addr);
      return;
    }
    if (late) target_deadline_fail(deadline, status);
  }
}

atmel_nvm_batch_t atmel_nvm_batch(const atmel_nvm_t &nvm) {
  atmel_nvm_batch_t batch{};
  batch.nvm = &nvm;
  return batch;
}

// READY is waited for in the word that holds the status register: the value-match read is a
// word read.
void atmel_nvm_batch_wait(atmel_nvm_batch_t &batch, const char *what, uint32_t addr) {
  ALWAYS_ASSERT(batch.count < atmel_nvm_batch_t::MAX_CHECKS);
  const atmel_nvm_t &nvm = *batch.nvm;
  uint32_t shift = 8 * (nvm.status_addr & 3u);
  dap_read_word_match_req(nvm.status_addr & ~3u, nvm.ready_mask << shift, nvm.ready_mask << shift, nvm.timeout_ms,
                          what);
  read_req(nvm.flag_addr, nvm.flag_width);
  batch.checks[batch.count++] = {batch.requests + 1, what, addr};
  batch.requests += 2;
}

void atmel_nvm_batch_command(atmel_nvm_batch_t &batch, uint32_t command, uint32_t addr, bool set_addr) {
  const atmel_nvm_t &nvm = *batch.nvm;
  write_req(nvm.flag_addr, nvm.flag_width, nvm.error_mask);
  batch.requests++;
  if (set_addr) {
    dap_write_word_req(nvm.addr_addr, addr >> nvm.addr_shift);
    batch.requests++;
  }
  dap_write_half_req(nvm.command_addr, command);
  batch.requests++;
}

void atmel_nvm_batch_write_word(atmel_nvm_batch_t &batch, uint32_t addr, uint32_t value) {
  dap_write_word_req(addr, value);
  batch.requests++;
}

void atmel_nvm_batch_write_data(atmel_nvm_batch_t &batch, uint32_t addr, const uint8_t *data, int32_t size) {
  ALWAYS_ASSERT(size % 4 == 0);
  for (int32_t i = 0; i < size; i += 4) atmel_nvm_batch_write_word(batch, addr + static_cast<uint32_t>(i), le32_get(data + i));
}

void atmel_nvm_batch_send(atmel_nvm_batch_t &batch) {
  if (batch.nvm->match_retries > 0) dap_set_match_retry(batch.nvm->match_retries);
  dap_transfer();
  for (int i = 0; i < batch.count; i++) {
    const atmel_nvm_batch_t::check_t &c = batch.checks[i];
    check_errors(*batch.nvm, dap_get_response(c.response), c.what, c.addr);
  }
  batch.requests = 0;
  batch.count = 0;
}

void atmel_verify(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot, uint32_t flash_addr) {
  flash_verify_blocks(options, flash_addr, flash_addr, block_size, block_size * blocks_per_dot,
                      flash_dots::after_block_at_multiple);
}

void atmel_read(const target_options_t &options, int32_t block_size, int32_t blocks_per_dot, uint32_t flash_addr) {
  flash_read_blocks(options, flash_addr, block_size, block_size * blocks_per_dot, flash_dots::after_block_at_multiple);
}
