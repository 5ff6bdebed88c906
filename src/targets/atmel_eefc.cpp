#include "atmel_eefc.h"

#include <cstdio>
#include <string>

#include "console.h"
#include "dap/dap.h"
#include "target_wait.h"
#include "progress.h"

namespace {

// Pages per EPA with the 16-page size code.
constexpr uint32_t EPA_PAGES = 16;

// No chip of these families has more flash banks.
constexpr int MAX_BANKS = 2;

constexpr uint32_t FSR_ERRORS = EEFC_FSR_FCMDE | EEFC_FSR_FLOCKE | EEFC_FSR_FLERR;

// No chip reports more planes or lock regions than this (the largest has 128 lock regions per
// bank); a greater count is a garbage descriptor that would be drained for ever.
constexpr uint32_t MAX_DESCRIPTOR_COUNT = 256;

// The datasheet name of a command, or "FCMD 0x.." for one of no name here.
std::string command_name(uint8_t fcmd) {
  switch (fcmd) {
    case EEFC_GETD: return "GETD";
    case EEFC_WP: return "WP";
    case EEFC_EWP: return "EWP";
    case EEFC_EA: return "EA";
    case EEFC_EPA: return "EPA";
    case EEFC_SLB: return "SLB";
    case EEFC_CLB: return "CLB";
    case EEFC_GLB: return "GLB";
    case EEFC_SGPB: return "SGPB";
    case EEFC_CGPB: return "CGPB";
    case EEFC_GGPB: return "GGPB";
    default: break;
  }
  char code[16];
  std::snprintf(code, sizeof(code), "FCMD 0x%02x", fcmd);
  return code;
}

// "FCMDE FLOCKE" for the error bits set.
std::string error_names(uint32_t errors) {
  std::string names;
  auto add = [&](uint32_t bit, const char *name) {
    if (!(errors & bit)) return;
    if (!names.empty()) names += " ";
    names += name;
  };
  add(EEFC_FSR_FCMDE, "FCMDE");
  add(EEFC_FSR_FLOCKE, "FLOCKE");
  add(EEFC_FSR_FLERR, "FLERR");
  return names;
}

// Reads count words of FRR, one after another, packed into as few exchanges as the probe's
// packets hold: the descriptor is some hundred words on the larger chips.
void read_frr(uint32_t eefc, uint32_t *words, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) dap_read_word_req(eefc + EEFC_FRR);
  dap_transfer();
  for (uint32_t i = 0; i < count; i++) words[i] = dap_get_response(static_cast<int>(i));
}

}  // namespace

void eefc_start(uint32_t eefc, uint8_t fcmd, uint32_t farg) {
  dap_write_word(eefc + EEFC_FCR, EEFC_FCR_KEY | (farg & 0xFFFF) << 8 | fcmd);
}

// The read of FSR clears the error bits it reports, so they are collected from every read of
// the wait, not read again afterwards.
uint32_t eefc_wait(uint32_t eefc, uint8_t fcmd, int32_t timeout_ms) {
  char what[48];
  std::snprintf(what, sizeof(what), "EEFC at 0x%08x %s", eefc, command_name(fcmd).c_str());
  target_deadline_t deadline = target_deadline_start(timeout_ms, what);
  uint32_t errors = 0;
  for (;;) {
    bool late = target_deadline_passed(deadline);
    uint32_t fsr = dap_read_word(eefc + EEFC_FSR);
    errors |= fsr & FSR_ERRORS;
    if (fsr & EEFC_FSR_FRDY) return errors;
    if (late) target_deadline_fail(deadline, fsr);
  }
}

void eefc_check(uint32_t eefc, uint8_t fcmd, uint32_t farg, uint32_t errors) {
  if (errors == 0) return;
  error_exit("EEFC at 0x%08x: %s (argument %u) failed with %s", eefc, command_name(fcmd).c_str(), farg,
             error_names(errors).c_str());
}

void eefc_command(uint32_t eefc, uint8_t fcmd, uint32_t farg) {
  eefc_start(eefc, fcmd, farg);
  eefc_check(eefc, fcmd, farg, eefc_wait(eefc, fcmd, EEFC_TIMEOUT_MS));
}

void eefc_set_programming_wait_states(const uint32_t *eefcs, int count, bool &done) {
  if (done) return;
  for (int i = 0; i < count; i++) dap_read_word_req(eefcs[i] + EEFC_FMR);
  dap_transfer();
  uint32_t fmr[MAX_BANKS];
  ALWAYS_ASSERT(count <= MAX_BANKS);
  for (int i = 0; i < count; i++) fmr[i] = dap_get_response(i);
  for (int i = 0; i < count; i++)
    dap_write_word_req(eefcs[i] + EEFC_FMR, (fmr[i] & ~EEFC_FMR_FWS) | EEFC_FWS_FOR_PROGRAMMING << 8);
  dap_transfer();
  done = true;
}

void eefc_erase_all(const uint32_t *eefcs, int count) {
  for (int i = 0; i < count; i++) eefc_start(eefcs[i], EEFC_EA, 0);
  for (int i = 0; i < count; i++)
    eefc_check(eefcs[i], EEFC_EA, 0, eefc_wait(eefcs[i], EEFC_EA, EEFC_ERASE_ALL_TIMEOUT_MS));
}

// The descriptor words in order: FL_ID, FL_SIZE, FL_PAGE_SIZE, FL_NB_PLANE, FL_PLANE[],
// FL_NB_LOCK, FL_LOCK[]. Each count is checked before its words are read.
void eefc_check_descriptor(uint32_t eefc, uint32_t size, uint32_t page_size) {
  static uint32_t words[MAX_DESCRIPTOR_COUNT + 1];
  eefc_command(eefc, EEFC_GETD, 0);
  read_frr(eefc, words, 4);
  check(words[0] != 0, "Cannot read flash descriptor, check Erase pin state");
  check(words[1] == size, "Invalid reported Flash size (%d)", static_cast<int>(words[1]));
  check(words[2] == page_size, "Invalid reported page size (%d)", static_cast<int>(words[2]));
  uint32_t planes = words[3];
  check(planes <= MAX_DESCRIPTOR_COUNT, "Invalid reported plane count (%u)", planes);
  read_frr(eefc, words, planes + 1);
  uint32_t regions = words[planes];
  check(regions <= MAX_DESCRIPTOR_COUNT, "Invalid reported lock region count (%u)", regions);
  read_frr(eefc, words, regions);
}

uint32_t eefc_read_gpnvm(uint32_t eefc) {
  eefc_command(eefc, EEFC_GGPB, 0);
  return dap_read_word(eefc + EEFC_FRR);
}

void eefc_write_gpnvm(uint32_t eefc, uint32_t value, int count) {
  for (int k = 0; k < count; k++) {
    bool set = (value >> k) & 1;
    uint8_t fcmd = set ? EEFC_SGPB : EEFC_CGPB;
    uint32_t farg = static_cast<uint32_t>(k);
    eefc_start(eefc, fcmd, farg);
    uint32_t errors = eefc_wait(eefc, fcmd, EEFC_TIMEOUT_MS);
    // The chip has fewer GPNVM bits than the section: clearing one it lacks changes nothing.
    if (errors == EEFC_FSR_FCMDE && !set) continue;
    if (errors == EEFC_FSR_FCMDE) error_exit("GPNVM bit %d cannot be set: the device has no such bit", k);
    eefc_check(eefc, fcmd, farg, errors);
  }
}

void eefc_set_gpnvm(uint32_t eefc, uint32_t bit) { eefc_command(eefc, EEFC_SGPB, bit); }

void eefc_program(const target_options_t &options, uint32_t flash_addr, uint32_t page_size, const eefc_pages_t &pages) {
  uint32_t p0 = static_cast<uint32_t>(options.offset) / page_size;
  uint32_t n = (static_cast<uint32_t>(options.file_size) + page_size - 1) / page_size;
  if (n == 0) {
    verbose(",");
    return;
  }
  for (uint32_t k = 0; k < n; k += EPA_PAGES) {
    uint32_t p = p0 + k;
    eefc_command(pages.eefc_of_page(p), EEFC_EPA, pages.page_in_bank(p) | EEFC_EPA_16_PAGES);
    verbose(".");
  }
  verbose(",");
  for (uint32_t k = 0; k < n; k++) {
    uint32_t p = p0 + k;
    dap_write_block(flash_addr + p * page_size, &options.file_data[k * page_size], static_cast<int>(page_size));
    eefc_command(pages.eefc_of_page(p), EEFC_WP, pages.page_in_bank(p));
    progress_bytes(page_size);
    verbose(".");
  }
}
