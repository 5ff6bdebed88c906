// The SAM3X/A/U, SAM G/SAM4 and SAM E7x/S7x/V7x drivers on the bench: a virtual probe with a
// virtual EEFC chip, driven through the engine in the order of a run. The three share the EEFC
// mechanics (command word, bounded FRDY wait, FSR check, descriptor, GPNVM), so most behaviours
// are tables over the three.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "atmel_driver_fixture.h"
#include "chips/sam_eefc.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"
#include "target.h"
#include "targets/atmel_eefc.h"
#include "temp_file.h"

namespace {

class AtmelEefc : public bench_test {
 protected:
  // A fresh bench with the chip, its probe opened and set up as a run does.
  sim::sam_eefc_chip &attach(const std::string &model, const sim::chip_params &params = {}) {
    chip = dynamic_cast<sim::sam_eefc_chip *>(&open_probe_with_chip(model, params).chip);
    EXPECT_NE(chip, nullptr);
    return *chip;
  }

  // The flash as the driver's offsets see it: the banks one after the other.
  std::string flash() const {
    std::string all;
    for (uint32_t b = 0; b < chip->bank_count(); b++) {
      const std::vector<uint8_t> &c = chip->bank(b).flash.cells;
      all.append(c.begin(), c.end());
    }
    return all;
  }
  // Sets every cell of every bank to value, as programmed and never erased.
  void fill_flash(uint8_t value) {
    for (uint32_t b = 0; b < chip->bank_count(); b++)
      std::fill(chip->bank(b).flash.cells.begin(), chip->bank(b).flash.cells.end(), value);
  }

  void run(const target_ops_t *ops, target_options_t o) {
    run_driver_actions(ops, o);
    ops->deselect();
    dap_reset_target_hw(1);
  }

  // The same run in a child, with -b when verbose: what it printed.
  std::string run_child(const target_ops_t *ops, const target_options_t &o, bool verbose, int exit_code) {
    return child_transcript(
        [&] {
          g_verbose = verbose;
          run(ops, o);
        },
        exit_code);
  }

  target_options_t file_options(const std::string &contents, bool program = true, bool verify = true) {
    target_options_t o = no_actions();
    o.program = program;
    o.verify = verify;
    o.file_name = keep(write_temp_file("eefc.bin", contents));
    return o;
  }
  target_options_t fuse_options(const std::string &cmd) {
    target_options_t o = no_actions();
    o.fuse_cmd = keep(cmd);
    return o;
  }

  const char *keep(const std::string &s) { return kept_.emplace_back(s).c_str(); }

  const target_ops_t *cm3 = target_get_ops("sam3x");
  const target_ops_t *cm4 = target_get_ops("sam4s");
  const target_ops_t *cm7 = target_get_ops("same70");
  sim::sam_eefc_chip *chip = nullptr;

 private:
  std::deque<std::string> kept_;
};

TEST_F(AtmelEefc, NamesHelpAndEnumeration) {
  struct {
    const target_ops_t *ops;
    const char *legacy;
    std::vector<const char *> families;
    int rows;
    const char *help;
  } cases[] = {
      {cm3, "atmel_cm3", {"sam3x", "sam3a", "sam3u"}, 13,
       "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n"},
      {cm4, "atmel_cm4", {"samg51", "samg53", "samg54", "samg55", "sam4sd", "sam4sa", "sam4s", "sam4e", "sam4n"}, 54,
       "Fuses:\n  0 - GPNVM (8 bits)\n  1 - Lock Bits (one bit per 8 KB region)\n"},
      {cm7, "atmel_cm7", {"same70", "sams70", "samv70", "samv71"}, 33,
       "Fuses:\n  This device has one fuses section, which represents GPNVM bits.\n"},
  };
  for (const auto &c : cases) {
    ASSERT_NE(c.ops, nullptr);
    for (const char *name : c.families) EXPECT_EQ(target_get_ops(name), c.ops) << name;
    EXPECT_EQ(c.ops->unlock, c.ops->erase);
    EXPECT_STREQ(c.ops->enumerate(0), c.families.front());
    EXPECT_STREQ(c.ops->enumerate(c.rows - 1), c.families.back());
    EXPECT_EQ(c.ops->enumerate(c.rows), nullptr);
    EXPECT_STREQ(c.ops->help, c.help);
    std::string warning = std::string("Warning: specifying '") + c.legacy +
                          "' as a target name is deprecated; see '-t list' for a list of supported targets\n";
    EXPECT_EQ(child_transcript([&] { if (target_get_ops(c.legacy) != c.ops) abort(); }, 0), warning);
  }
}

TEST_F(AtmelEefc, SelectNamesTheDeviceOrRefusesIt) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    std::string transcript;
    int exit_code;
  } cases[] = {
      {"sam3x", {}, cm3, "Target: ATSAM3X8E\n", 0},
      {"sam3x", {{"id", "0x283B0960"}, {"bank_kb", "128"}}, cm3, "Target: ATSAM3A4C\n", 0},
      {"sam3u", {{"id", "0x28090561"}, {"banks", "1"}, {"bank_kb", "64"}}, cm3, "Target: ATSAM3U1C\n", 0},
      {"sam3x", {{"exid", "1"}}, cm3, "Error: unknown target device\n", 1},
      {"sam4", {}, cm4, "Target: SAM4S16C (Rev A)\n", 0},
      {"sam4", {{"id", "0xA3CC0CE0"}, {"exid", "0x00120209"}, {"bank_kb", "512"}}, cm4, "Target: SAM4E8C\n", 0},
      {"sam4", {{"id", "0xA3CC0CE0"}, {"exid", "0x00120207"}}, cm4,
       "Error: unknown target device (CHIP_ID = 0xa3cc0ce0)\n", 1},
      {"same70", {{"id", "0xA1020E01"}}, cm7, "Target: SAM E70Q21 (Rev B)\n", 0},
      {"same70", {{"id", "0xA1220C02"}, {"exid", "0"}, {"bank_kb", "1024"}}, cm7, "Target: SAM V71J20 (Rev C)\n", 0},
      {"same70", {{"exid", "3"}}, cm7, "Error: unknown target device (CHIP_ID = 0xa1020e00)\n", 1},
      // Later silicon revisions: the VERSION field (CIDR bits 4:0) is not compared where it is
      // the revision alone, and the revision printed is the chip's.
      {"sam3x", {{"id", "0x285E0A61"}}, cm3, "Target: ATSAM3X8E\n", 0},
      {"sam3u", {{"id", "0x2810097F"}}, cm3, "Target: ATSAM3U4E\n", 0},
      {"sam4", {{"id", "0x28AC0CE1"}}, cm4, "Target: SAM4S16C (Rev B)\n", 0},
      {"sam4", {{"id", "0x28AC0CE2"}}, cm4, "Target: SAM4S16C (Rev C)\n", 0},
      {"sam4", {{"id", "0x29A70EF0"}, {"banks", "2"}}, cm4, "Target: SAM4SD32C (Rev Q)\n", 0},
      {"sam4", {{"id", "0xA3CC0CE3"}, {"exid", "0x00120200"}}, cm4, "Target: SAM4E16E\n", 0},
      {"sam4", {{"id", "0x24570AE2"}, {"bank_kb", "512"}}, cm4, "Target: SAM G55J19 (Rev C)\n", 0},
      {"sam4", {{"id", "0x24470AE1"}, {"bank_kb", "512"}}, cm4, "Target: SAM G55G19\n", 0},
      {"same70", {{"id", "0xA1020E10"}}, cm7, "Target: SAM E70Q21 (Rev Q)\n", 0},
      // The SAM G51, G53 and G54 tell packages apart by the VERSION field: compared whole.
      {"sam4", {{"id", "0x243B09E8"}, {"bank_kb", "256"}}, cm4, "Target: SAM G51N18\n", 0},
      {"sam4", {{"id", "0x247E0AE4"}, {"bank_kb", "512"}}, cm4,
       "Error: unknown target device (CHIP_ID = 0x247e0ae4)\n", 1},
      {"sam4", {{"id", "0x243B09E1"}, {"bank_kb", "256"}}, cm4,
       "Error: unknown target device (CHIP_ID = 0x243b09e1)\n", 1},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    EXPECT_EQ(child_transcript(
                  [&] {
                    g_verbose = true;
                    target_options_t o = no_actions();
                    c.ops->select(&o);
                    if (!chip->core.halted()) abort();
                  },
                  c.exit_code),
              c.transcript)
        << c.model;
  }
}

// A chip whose EEFC reports another geometry than its row stops selection, bank 1's included.
TEST_F(AtmelEefc, DescriptorMismatchStopsSelection) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    const char *error;
  } cases[] = {
      {"sam3x", {{"descriptor_page", "512"}}, cm3, "Error: Invalid reported page size (512)\n"},
      {"sam3x", {{"descriptor_kb", "128"}}, cm3, "Error: Invalid reported Flash size (131072)\n"},
      {"sam3x", {{"erase_pin", "1"}}, cm3, "Error: Cannot read flash descriptor, check Erase pin state\n"},
      {"sam4", {{"descriptor_kb", "512"}}, cm4, "Error: Invalid reported Flash size (524288)\n"},
      {"sam4", {{"descriptor_planes", "100000"}}, cm4, "Error: Invalid reported plane count (100000)\n"},
      {"sam4", {{"id", "0x29A70EE1"}, {"banks", "2"}, {"descriptor_regions", "257"}}, cm4,
       "Error: Invalid reported lock region count (257)\n"},
      {"sam3x", {{"descriptor_regions", "256"}}, cm3, ""},  // drained, at the limit
      {"same70", {{"descriptor_page", "256"}}, cm7, "Error: Invalid reported page size (256)\n"},
      {"same70", {{"erase_pin", "1"}}, cm7, "Error: Cannot read flash descriptor, check Erase pin state\n"},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    target_options_t o = no_actions();
    if (*c.error) o.offset = 0x123;  // the descriptor comes before the option checks
    EXPECT_EQ(child_transcript([&] { c.ops->select(&o); }, *c.error ? 1 : 0), c.error) << c.model;
  }
}

// Programming writes whole pages (SAM3: erase-and-write each page; SAM4 and SAM E7x: erase 8 KB
// groups, then write the pages); verify and read see the same bytes; the rest of the flash keeps
// what it held.
TEST_F(AtmelEefc, ProgramVerifyAndReadAtOffsetsAndSizes) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    int32_t offset;  // -1: none given
    size_t image;
    size_t erase_unit;  // the program's erase granule: the page (SAM3) or 8 KB
  } cases[] = {
      {"sam3x", {}, cm3, -1, 300, 256},
      {"sam3x", {}, cm3, 0x3FF00, 700, 256},   // across the bank boundary
      {"sam3x", {}, cm3, 0x7FF00, 256, 256},   // the last page
      {"sam3x", {}, cm3, 0x1000, 0, 256},      // an empty image
      {"sam3u", {}, cm3, 0x1FE00, 1024, 256},  // bank 1 of a SAM3U at 0x00100000
      {"sam3u", {{"id", "0x281A0761"}, {"banks", "1"}}, cm3, 0x1F000, 0x1000, 256},
      {"sam4", {}, cm4, -1, 1, 8192},
      {"sam4", {}, cm4, 0xFE000, 8192, 8192},  // the last group
      {"sam4", {{"id", "0x29A70CE1"}, {"banks", "2"}, {"bank_kb", "512"}}, cm4, 0x7C000, 0x6000, 8192},
      {"sam4", {}, cm4, 0x4000, 0, 8192},
      {"same70", {}, cm7, 0x2000, 8193, 8192},
      {"same70", {{"id", "0xA10D0A00"}, {"bank_kb", "512"}}, cm7, 0x7E000, 0x2000, 8192},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    fill_flash(0x00);
    std::string image = pattern(c.image, static_cast<uint8_t>(c.image));
    target_options_t o = file_options(image);
    o.offset = c.offset;
    run(c.ops, o);

    size_t start = c.offset < 0 ? 0 : static_cast<size_t>(c.offset);
    size_t page = c.model[3] == '3' ? 256 : 512;
    size_t written_end = start + (c.image + page - 1) / page * page;
    size_t erased_end = start + (c.image + c.erase_unit - 1) / c.erase_unit * c.erase_unit;
    std::string cells = flash();
    EXPECT_EQ(cells.substr(start, c.image), image) << c.model << " " << c.offset;
    EXPECT_EQ(cells.substr(start + c.image, erased_end - start - c.image),
              std::string(erased_end - start - c.image, '\xFF'))
        << c.model << " " << c.offset << " " << written_end;
    EXPECT_EQ(cells.substr(0, start), std::string(start, '\0'));
    EXPECT_EQ(cells.substr(erased_end), std::string(cells.size() - erased_end, '\0'));

    std::string back = write_temp_file("back.bin", "stale");
    target_options_t r = no_actions();
    r.read = true;
    r.file_name = keep(back);
    r.offset = c.offset;
    r.size = static_cast<int32_t>(erased_end - start);
    run(c.ops, r);
    EXPECT_EQ(read_file(back), cells.substr(start, erased_end - start)) << c.model << " " << c.offset;
  }
}

// Before the run's first erase or page write the SAM3 and SAM4 drivers set FWS to 6 in every
// bank's FMR, keeping its other bits; the SAM E7x driver leaves FMR alone. The run's last reset
// brings FMR back to its reset value.
TEST_F(AtmelEefc, SixWaitStatesForProgrammingInEveryBank) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    bool erase;
    uint32_t fws;  // FWS during the run
  } cases[] = {
      {"sam3x", {}, cm3, false, 6},
      {"sam3u", {}, cm3, true, 6},
      {"sam4", {{"id", "0x29A70EE1"}, {"banks", "2"}}, cm4, false, 6},
      {"sam4", {}, cm4, true, 6},
      {"same70", {}, cm7, false, 0},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    uint32_t reset = chip->bank(0).fmr();
    target_options_t o = file_options(pattern(512, 4), true, true);
    o.erase = c.erase;
    run_driver_actions(c.ops, o);
    for (uint32_t b = 0; b < chip->bank_count(); b++)
      EXPECT_EQ(chip->bank(b).fmr(), reset | c.fws << 8) << c.model << " bank " << b;
    c.ops->deselect();
    dap_reset_target_hw(1);
    for (uint32_t b = 0; b < chip->bank_count(); b++) EXPECT_EQ(chip->bank(b).fmr(), reset) << c.model;
  }
}

TEST_F(AtmelEefc, ProgressMarksPagesAndPhases) {
  struct {
    const char *model;
    const target_ops_t *ops;
    size_t image;
    const char *dots;
  } cases[] = {
      {"sam3x", cm3, 600, "..."},  // one per page
      {"sam3x", cm3, 0, "Warning: the image is empty; nothing to program\n"},
      {"sam4", cm4, 1, ".,."},
      {"sam4", cm4, 0, "Warning: the image is empty; nothing to program\n,"},
      {"same70", cm7, 8193, "..,................."},
  };
  for (const auto &c : cases) {
    attach(c.model);
    std::string out = run_child(c.ops, file_options(pattern(c.image, 1), true, false), true, 0);
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.dots) << c.model << " " << c.image;
  }
}

// The first difference within the image: SAM3 reports it as a flash offset, the others as a
// bus address.
TEST_F(AtmelEefc, VerifyReportsTheFirstDifference) {
  struct {
    const char *model;
    const target_ops_t *ops;
    uint32_t bank;
    uint32_t cell;  // in the bank
    int32_t offset;
    const char *detail;
    const char *target;
  } cases[] = {
      {"sam3x", cm3, 1, 0, 0x3FF00, "\nat address 0x40000 expected 0x%02x, read 0x00\n", "Target: ATSAM3X8E\n."},
      {"sam4", cm4, 0, 0x2001, 0x2000, "\nat address 0x402001 expected 0x%02x, read 0x00\n",
       "Target: SAM4S16C (Rev A)\n"},
      {"same70", cm7, 0, 0x2200, 0x2000, "\nat address 0x402200 expected 0x%02x, read 0x00\n",
       "Target: SAM E70Q21 (Rev A)\n."},
  };
  for (const auto &c : cases) {
    attach(c.model);
    std::string image = pattern(1024, 3);
    target_options_t o = file_options(image, true, false);
    o.offset = c.offset;
    run(c.ops, o);
    uint32_t at = c.bank * chip->bank(0).flash.size() + c.cell - static_cast<uint32_t>(c.offset);
    uint8_t good = static_cast<uint8_t>(image[at]);
    ASSERT_NE(good, 0);
    chip->bank(c.bank).flash.program_le(c.cell, 1, 0);
    o.program = false;
    o.verify = true;
    char detail[96];
    std::snprintf(detail, sizeof(detail), c.detail, good);
    EXPECT_EQ(run_child(c.ops, o, true, 1), std::string(c.target) + detail + "Error: verification failed\n");
    EXPECT_EQ(run_child(c.ops, o, false, 1), "Error: verification failed\n");
  }
}

TEST_F(AtmelEefc, EraseClearsEveryBank) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
  } cases[] = {
      {"sam3x", {}, cm3},
      {"sam4", {{"id", "0x29A70EE1"}, {"banks", "2"}}, cm4},
      {"same70", {}, cm7},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    fill_flash(0x5A);
    target_options_t o = no_actions();
    o.erase = true;
    run(c.ops, o);
    for (uint32_t b = 0; b < chip->bank_count(); b++)
      EXPECT_TRUE(chip->bank(b).flash.is_erased(0, chip->bank(b).flash.size())) << c.model << " bank " << b;
  }
}

// Each FSR error bit ends the run, naming the EEFC, the command and the bits; the flash is not
// changed where the controller refused.
TEST_F(AtmelEefc, FsrErrorBitsEndTheRun) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    uint32_t locked_bank;  // the bank with region 0 locked, or 9: none
    bool erase;
    int32_t offset;
    const char *error;
  } cases[] = {
      {"sam3x", {}, cm3, 1, false, 0x40000, "Error: EEFC at 0x400e0c00: EWP (argument 0) failed with FLOCKE\n"},
      {"sam3x", {}, cm3, 1, true, -1, "Error: EEFC at 0x400e0c00: EA (argument 0) failed with FLOCKE\n"},
      {"sam4", {}, cm4, 0, false, 0, "Error: EEFC at 0x400e0a00: EPA (argument 2) failed with FLOCKE\n"},
      {"sam4", {{"flash_error", "1"}}, cm4, 9, false, 0x2000,
       "Error: EEFC at 0x400e0a00: EPA (argument 18) failed with FLERR\n"},
      {"same70", {}, cm7, 0, true, -1, "Error: EEFC at 0x400e0c00: EA (argument 0) failed with FLOCKE\n"},
      {"same70", {{"flash_error", "1"}}, cm7, 9, true, -1,
       "Error: EEFC at 0x400e0c00: EA (argument 0) failed with FLERR\n"},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    fill_flash(0x00);
    if (c.locked_bank != 9) chip->bank(c.locked_bank).locks[0] = 1;
    target_options_t o = file_options(pattern(512, 2), !c.erase, false);
    o.erase = c.erase;
    o.offset = c.offset;
    EXPECT_EQ(run_child(c.ops, o, false, 1), c.error) << c.model;
    EXPECT_EQ(flash(), std::string(flash().size(), '\0')) << c.model;
  }
}

// The GPNVM section: every bit the device has can be set, read back and verified; a clear of a
// bit it lacks is skipped, a set of one ends the run naming it.
TEST_F(AtmelEefc, GpnvmBitsThroughTheFuseCommands) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
    const char *write;  // every bit the chip has but the security bit
    uint32_t stored;
    const char *read;
    const char *missing;
    const char *missing_error;
  } cases[] = {
      {"sam3x", {}, cm3, "w,2:1,3;v,2:1,3", 0x6, "0x6 (6)\n", "w,3,1",
       "Error: GPNVM bit 3 cannot be set: the device has no such bit\n"},
      {"sam4", {}, cm4, "w0,1,1;v0,1,1", 0x2, "0x2 (2)\n", "w0,2,1",
       "Error: GPNVM bit 2 cannot be set: the device has no such bit\n"},
      {"sam4", {{"id", "0x29970EE0"}, {"banks", "2"}}, cm4, "w0,2:1,3", 0x6, "0x6 (6)\n", "w0,7,1",
       "Error: GPNVM bit 7 cannot be set: the device has no such bit\n"},
      {"same70", {}, cm7, "w,8:1,0xFF;w,15:9,0x7F;v,8:1,0xFF", 0x1FE, "0x1fe (510)\n", "w,15:0,0",
       nullptr},  // bits 9 to 15 are not sent
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    run(c.ops, fuse_options(c.write));
    EXPECT_EQ(chip->gpnvm.bits.stored, c.stored) << c.model;
    std::string read_cmd = c.ops == cm7 ? "r,15:0," : "r0,7:0,";
    EXPECT_EQ(run_child(c.ops, fuse_options(read_cmd), false, 0), c.read) << c.model;
    if (c.missing_error) {
      EXPECT_EQ(run_child(c.ops, fuse_options(c.missing), false, 1), c.missing_error) << c.model;
    } else {
      run(c.ops, fuse_options(c.missing));
      EXPECT_EQ(chip->gpnvm.bits.stored, 0u);
    }
  }
}

// Lock sets the security bit on bank 0's EEFC, waited for so that it is not lost after a
// program; the chip is closed from the next reset on.
TEST_F(AtmelEefc, LockSetsTheSecurityBitAfterProgramming) {
  struct {
    const char *model;
    sim::chip_params params;
    const target_ops_t *ops;
  } cases[] = {
      {"sam3x", {}, cm3},
      {"sam4", {{"id", "0x29A70EE1"}, {"banks", "2"}}, cm4},
      {"same70", {}, cm7},
  };
  for (const auto &c : cases) {
    attach(c.model, c.params);
    target_options_t o = file_options(pattern(4096, 1), true, true);
    o.lock = true;
    run(c.ops, o);
    EXPECT_EQ(chip->gpnvm.bits.stored, 1u) << c.model;
    EXPECT_TRUE(chip->secured()) << c.model;  // the run's resets put it in force
    target_options_t again = no_actions();
    again.erase = true;
    std::string out = run_child(c.ops, again, false, 1);
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
  }
}

// Section 1 of the SAM G/SAM4 driver: one bit per 8 KB region, bank 0's first.
TEST_F(AtmelEefc, LockBitsSection) {
  struct {
    sim::chip_params params;
    uint32_t regions;
  } cases[] = {
      {{{"id", "0x28AB07E1"}, {"bank_kb", "128"}}, 16},  // SAM4S2A
      {{}, 128},                                          // SAM4S16C
      {{{"id", "0x29A70EE1"}, {"banks", "2"}}, 256},     // SAM4SD32C
  };
  for (const auto &c : cases) {
    attach("sam4", c.params);
    uint32_t last = c.regions - 1;
    std::string cmd = "w1,0,1;w1," + std::to_string(last) + ",1;w1," + std::to_string(last / 2 + 1) + ",1";
    run(cm4, fuse_options(cmd));
    uint32_t per_bank = static_cast<uint32_t>(chip->bank(0).locks.size());
    for (uint32_t i = 0; i < c.regions; i++) {
      bool expected = i == 0 || i == last || i == last / 2 + 1;
      EXPECT_EQ(chip->bank(i / per_bank).locks[i % per_bank] != 0, expected) << i;
    }
    std::string saved = write_temp_file("locks.bin", "");
    run(cm4, fuse_options("r1,*," + saved));
    std::string bits = read_file(saved);
    ASSERT_EQ(bits.size(), c.regions / 8);
    EXPECT_EQ(static_cast<uint8_t>(bits[0]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(bits.back()) & 0x80, 0x80);

    // A locked region refuses the program that would erase it.
    target_options_t o = file_options(pattern(100, 1), true, false);
    EXPECT_EQ(run_child(cm4, o, false, 1), "Error: EEFC at 0x400e0a00: EPA (argument 2) failed with FLOCKE\n");
    run(cm4, fuse_options("w1,*," + write_temp_file("unlocked.bin", std::string(c.regions / 8, '\0'))));
    EXPECT_EQ(chip->bank(0).locks, std::vector<uint8_t>(per_bank, 0));
    run(cm4, o);
  }
}

// The shared check names every error bit the wait collected; a command the controller does not
// know comes back with FCMDE.
TEST_F(AtmelEefc, SharedCommandCheckNamesTheBits) {
  attach("sam4");
  target_options_t o = no_actions();
  EXPECT_EQ(child_transcript(
                [&] {
                  cm4->select(&o);
                  eefc_command(0x400E0A00, 0x20, 7);
                },
                1),
            "Error: EEFC at 0x400e0a00: FCMD 0x20 (argument 7) failed with FCMDE\n");
  // An error bit shown while FRDY is still low is kept to the end of the wait, though the
  // read that showed it cleared it: a keyless word written to FCR during an erase.
  fill_flash(0x00);
  EXPECT_EQ(child_transcript(
                [&] {
                  cm4->select(&o);
                  eefc_start(0x400E0A00, EEFC_EA, 0);
                  dap_write_word(0x400E0A00 + EEFC_FCR, EEFC_EA);
                  uint32_t errors = eefc_wait(0x400E0A00, EEFC_EA, EEFC_ERASE_ALL_TIMEOUT_MS);
                  if (!chip->bank(0).flash.is_erased(0, chip->bank(0).flash.size())) abort();
                  eefc_check(0x400E0A00, EEFC_EA, 0, errors);
                },
                1),
            "Error: EEFC at 0x400e0a00: EA (argument 0) failed with FCMDE\n");
  uint32_t all = EEFC_FSR_FCMDE | EEFC_FSR_FLOCKE | EEFC_FSR_FLERR;
  EXPECT_EQ(child_transcript([&] { eefc_check(0x400E0C00, EEFC_WP, 3, all); }, 1),
            "Error: EEFC at 0x400e0c00: WP (argument 3) failed with FCMDE FLOCKE FLERR\n");
}

// A controller whose FRDY never returns ends the run at the limit of its wait.
uint64_t g_wait_start_us;

TEST_F(AtmelEefc, StuckControllerEndsTheRunAtTheTimeLimit) {
  struct {
    const char *model;
    const target_ops_t *ops;
    bool erase;
    const char *transcript;
  } cases[] = {
      {"sam3x", cm3, false,
       "Error: EEFC at 0x400e0a00 EWP did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
      {"sam4", cm4, true,
       "Error: EEFC at 0x400e0a00 EA did not complete in 120000 ms (last status 0x00000000)\nwaited 120 s\n"},
      {"same70", cm7, false,
       "Error: EEFC at 0x400e0c00 EPA did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
  };
  for (const auto &c : cases) {
    attach(c.model, {{"stuck_busy", "1"}});
    target_options_t o = file_options(pattern(256, 6), true, false);
    EXPECT_EQ(child_transcript(
                  [&] {
                    c.ops->select(&o);
                    g_wait_start_us = sim::now_us();
                    std::atexit([] {
                      std::fprintf(stderr, "waited %llu s\n",
                                   static_cast<unsigned long long>((sim::now_us() - g_wait_start_us) / 1000000));
                    });
                    if (c.erase) c.ops->erase();
                    c.ops->program();
                  },
                  1),
              c.transcript)
        << c.model;
  }
}

}  // namespace
