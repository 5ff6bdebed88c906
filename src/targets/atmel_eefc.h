// The Enhanced Embedded Flash Controller (EEFC) of the SAM3, SAM4, SAM G and SAM E7x chips: one
// per flash bank, each with its command register FCR, status register FSR and result register
// FRR. The drivers of those families share the command word, the bounded FRDY wait with its
// check of the error bits, the flash descriptor check at selection and the GPNVM commands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"
#include "dap/dap.h"
#include "target.h"

// Register offsets from an EEFC's base.
constexpr uint32_t EEFC_FMR = 0x0;
constexpr uint32_t EEFC_FCR = 0x4;
constexpr uint32_t EEFC_FSR = 0x8;
constexpr uint32_t EEFC_FRR = 0xC;

// FCR: key 0x5A in bits 31:24, FARG in bits 23:8, FCMD in bits 7:0.
constexpr uint32_t EEFC_FCR_KEY = 0x5A000000;

// FMR: FWS, the flash wait states, in bits 11:8. Page programming on the SAM3 and SAM4 needs
// six: with fewer a page may be written wrong (the errata sections of their datasheets; SAM3
// has no FLERR to report it).
constexpr uint32_t EEFC_FMR_FWS = 0xFu << 8;
constexpr uint32_t EEFC_FWS_FOR_PROGRAMMING = 6;

// FCMD codes.
constexpr uint8_t EEFC_GETD = 0x00;  // get flash descriptor
constexpr uint8_t EEFC_WP = 0x01;    // write page
constexpr uint8_t EEFC_EWP = 0x03;   // erase page and write page
constexpr uint8_t EEFC_EA = 0x05;    // erase all
constexpr uint8_t EEFC_EPA = 0x07;   // erase pages: first page | size code in bits 1:0
constexpr uint8_t EEFC_SLB = 0x08;   // set lock bit (FARG: a page of the region)
constexpr uint8_t EEFC_CLB = 0x09;   // clear lock bit
constexpr uint8_t EEFC_GLB = 0x0A;   // get lock bits
constexpr uint8_t EEFC_SGPB = 0x0B;  // set GPNVM bit
constexpr uint8_t EEFC_CGPB = 0x0C;  // clear GPNVM bit
constexpr uint8_t EEFC_GGPB = 0x0D;  // get GPNVM bits

// EPA size code for 16 pages.
constexpr uint32_t EEFC_EPA_16_PAGES = 2;

// FSR bits. The error bits are cleared by the read of FSR that reports them.
constexpr uint32_t EEFC_FSR_FRDY = 1u << 0;
constexpr uint32_t EEFC_FSR_FCMDE = 1u << 1;   // command refused (bad key, command or argument)
constexpr uint32_t EEFC_FSR_FLOCKE = 1u << 2;  // a locked region was to be erased or written
constexpr uint32_t EEFC_FSR_FLERR = 1u << 3;   // the erase or write failed in the cells

// Time limits. A page write, a 16-page erase, a lock-bit or GPNVM change take a few ms to some
// tens of ms (the datasheets' flash characteristics); 5 s means the controller is dead. An erase
// of a whole bank of up to 2 MB takes some seconds; 120 s is far beyond it.
constexpr int32_t EEFC_TIMEOUT_MS = 5000;
constexpr int32_t EEFC_ERASE_ALL_TIMEOUT_MS = 120000;

// Writes the command word to FCR of the EEFC at eefc, without waiting.
void eefc_start(uint32_t eefc, uint8_t fcmd, uint32_t farg);

// Waits until FRDY is set (at most timeout_ms, the error naming the EEFC, the command and the
// last FSR) and returns the FSR error bits seen during the wait.
uint32_t eefc_wait(uint32_t eefc, uint8_t fcmd, int32_t timeout_ms);

// Ends the run when any error bit is set in errors, naming the EEFC, the command and the bits.
void eefc_check(uint32_t eefc, uint8_t fcmd, uint32_t farg, uint32_t errors);

// eefc_start, eefc_wait and eefc_check, with the 5 s limit.
void eefc_command(uint32_t eefc, uint8_t fcmd, uint32_t farg);

// Unless done, sets FWS to 6 in the FMR of every EEFC of the list, keeping the register's other
// bits, and sets done: one exchange reads the FMRs, one writes them. Called before a run's first
// erase or write command; the reset that ends the run restores the FMRs.
void eefc_set_programming_wait_states(const uint32_t *eefcs, int count, bool &done);

// EA on every EEFC of the list at once, then the wait and the check of each in order.
void eefc_erase_all(const uint32_t *eefcs, int count);

// GETD on the EEFC and the checks of its descriptor: FL_ID not 0, FL_SIZE equal to size,
// FL_PAGE_SIZE equal to page_size; the plane and lock-region words are read and dropped.
void eefc_check_descriptor(uint32_t eefc, uint32_t size, uint32_t page_size);

// GGPB on the EEFC: the GPNVM bits.
uint32_t eefc_read_gpnvm(uint32_t eefc);

// SGPB or CGPB for GPNVM bits 0 … count-1 from value, each waited for. A clear of a bit the chip
// lacks (FCMDE) is skipped; a set of one ends the run naming the bit.
void eefc_write_gpnvm(uint32_t eefc, uint32_t value, int count);

// SGPB of one bit, waited for and checked: the lock (bit 0, the security bit).
void eefc_set_gpnvm(uint32_t eefc, uint32_t bit);

// Where a page of the flash goes: the EEFC of its bank and its number in the bank, for page p
// counted from the flash start.
struct eefc_pages_t {
  uint32_t (*eefc_of_page)(uint32_t p);
  uint32_t (*page_in_bank)(uint32_t p);
};

// Erases the range of options in groups of 16 pages (EPA, a "." each), then after a ","
// writes it page by page (the page's bytes into the latch buffer at its address, then WP, a "."
// each): the pages after the image up to the end of its last group are left erased. A range of
// no pages prints the "," alone.
void eefc_program(const target_options_t &options, uint32_t flash_addr, uint32_t page_size, const eefc_pages_t &pages);

// Set as the engine's fault note (dap_set_fault_note) from the first access of selection until
// the chip is identified: there a FAULT is what a chip secured by its security bit answers, the
// bit closing the bus to the debugger from the reset after a lock until the ERASE pin clears it.
constexpr const char EEFC_SECURED_NOTE[] =
    "the chip refuses the debugger as a secured chip does: only its ERASE pin, held high while powered, clears "
    "the security bit (GPNVM bit 0, set by a lock), erasing the flash too";

// CHIPID_CIDR's VERSION field, bits 4:0.
constexpr uint32_t CHIPID_CIDR_VERSION = 0x1F;

// Whether CIDR is the row's id: compared outside the bits of version_mask (the VERSION field
// where a family's parts are the same part in every silicon revision; 0: compared whole).
inline bool eefc_cidr_matches(uint32_t cidr, uint32_t id, uint32_t version_mask) {
  return (cidr & ~version_mask) == (id & ~version_mask);
}

// Reads CHIPID_CIDR at chipid and CHIPID_EXID after it and takes the first row of devices whose
// id matches CIDR outside version_mask(row) and whose exid equals EXID; ends the run naming the
// CIDR when none does. cidr is the value read.
template <typename device_t, size_t N, typename mask_t>
const device_t &eefc_find_device(const device_t (&devices)[N], uint32_t chipid, mask_t version_mask, uint32_t &cidr) {
  cidr = dap_read_word(chipid);
  uint32_t exid = dap_read_word(chipid + 4);
  for (const device_t &d : devices)
    if (eefc_cidr_matches(cidr, d.id, version_mask(d)) && d.exid == exid) return d;
  error_exit("unknown target device (CHIP_ID = 0x%08x)", cidr);
}
