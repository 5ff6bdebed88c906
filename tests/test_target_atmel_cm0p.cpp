// The SAM C/D/L/R driver on the bench: a virtual probe with a virtual SAM D chip, driven through
// the engine in the order of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "atmel_driver_fixture.h"
#include "chips/samd.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"
#include "target.h"
#include "temp_file.h"

namespace {

constexpr const char *LEGACY_WARNING =
    "Warning: specifying 'atmel_cm0p' as a target name is deprecated; see '-t list' for a list of supported targets\n";

class AtmelCm0p : public atmel_driver_test<sim::samd_chip> {
 protected:
  AtmelCm0p() : atmel_driver_test("samd", "samd21") {}
};

TEST_F(AtmelCm0p, NamesHelpAndEnumeration) {
  const char *families[] = {"samd09", "samd10", "samd11", "samd20", "samd21", "samda1", "samc20", "samc21",
                            "saml21", "saml22", "samr21", "samr30", "samr34", "samr35", "pic32cm_mc", "pic32cm_jh"};
  for (const char *name : families) EXPECT_EQ(target_get_ops(name), ops) << name;
  EXPECT_EQ(ops->unlock, ops->erase);
  EXPECT_STREQ(ops->enumerate(0), "samd09");
  EXPECT_STREQ(ops->enumerate(138), "pic32cm_jh");
  EXPECT_EQ(ops->enumerate(139), nullptr);
  EXPECT_STREQ(ops->help,
               "Fuses:\n  This device has one fuses section, which represents a complete User Row (256 bytes).\n");

  const target_ops_t *legacy = nullptr;
  EXPECT_EQ(child_transcript([&] { legacy = target_get_ops("atmel_cm0p"); if (legacy != ops) abort(); }, 0),
            LEGACY_WARNING);
}

TEST_F(AtmelCm0p, SelectNamesTheDeviceOrRefusesAnUnknownId) {
  expect_selections(
      {
          {"0x10010300", "256", "Target: SAM D21J18A (Rev D)\n", 0},
          {"0x10030006", "16", "Target: SAM D11C14A (Rev A)\n", 0},
          {"0x11060F07", "256", "Target: PIC32CM2532JH01032 (Rev P)\n", 0},
          {"0x10010A99", "256", "Error: unknown target device (DSU_DID = 0x10010a99)\n", 1},
      },
      [](sim::samd_chip &) { return true; });
}

TEST_F(AtmelCm0p, SelectHaltsTheCoreAndDeselectReleasesIt) {
  target_options_t o = no_actions();
  ops->select(&o);
  EXPECT_TRUE(chip->core.halted());
  EXPECT_FALSE(chip->core.in_reset());
  ops->deselect();
  dap_reset_target_hw(1);
  EXPECT_EQ(chip->core.demcr(), 0u);  // no vector catch: the firmware starts
  EXPECT_FALSE(chip->core.in_reset());
}

// Programming unlocks and erases each row just before writing it: no chip erase is needed, the
// rows around the image keep what they held, and locked regions are no obstacle.
TEST_F(AtmelCm0p, ProgramWritesWholeRowsAndVerifyComparesTheImage) {
  struct {
    const char *id;
    const char *flash_kb;
    int32_t offset;  // -1: none given
    size_t image;
    size_t written;  // bytes of flash the image lands on (a cut image is shorter)
  } cases[] = {
      {"0x10010300", "256", -1, 300, 300},  // two rows, 0xFF after the image
      {"0x10010300", "256", -1, 0, 0},      // nothing at all
      {"0x10010300", "256", 0x1000, 33 * 256, 33 * 256},
      {"0x10010300", "256", 0x3FF00, 256, 256},         // the last row
      {"0x10030006", "16", -1, 16 * 1024, 16 * 1024},  // SAM D11C14A: its whole flash
  };
  for (const auto &c : cases) {
    attach({{"id", c.id}, {"flash_kb", c.flash_kb}});
    std::fill(chip->flash.cells.begin(), chip->flash.cells.end(), 0x00);  // programmed, never erased
    chip->user_row.cells[6] = chip->user_row.cells[7] = 0x00;              // every region locked
    std::string image = pattern(c.image, static_cast<uint8_t>(c.image));
    target_options_t o = program_options(write_temp_file("image.bin", image));
    o.offset = c.offset;
    run(o);

    size_t start = c.offset < 0 ? 0 : static_cast<size_t>(c.offset);
    size_t row_end = start + (c.written + 255) / 256 * 256;
    const std::vector<uint8_t> &flash = chip->flash.cells;
    EXPECT_EQ(cells(flash, start, c.written), image.substr(0, c.written)) << c.image;
    EXPECT_EQ(cells(flash, start + c.written, row_end - start - c.written),
              std::string(row_end - start - c.written, '\xFF'));
    EXPECT_EQ(cells(flash, 0, start), std::string(start, '\0'));
    EXPECT_EQ(cells(flash, row_end, flash.size() - row_end), std::string(flash.size() - row_end, '\0'));
  }
}

TEST_F(AtmelCm0p, ProgressDotsMarkEvery32Rows) {
  target_options_t o = program_options(write_temp_file("dots.bin", pattern(33 * 256, 1)));
  EXPECT_EQ(run_child(o, true, 0), "Target: SAM D21J18A (Rev D)\n....");
}

TEST_F(AtmelCm0p, VerifyReportsTheFirstDifferenceWithinTheImage) {
  std::string image = pattern(300, 9);
  std::string file = write_temp_file("verify.bin", image);
  run(program_options(file, false));
  chip->flash.program_le(0x150, 1, 0);  // past the image, inside its last row: not compared
  target_options_t o = program_options(file);
  o.program = false;
  run(o);

  // Each corruption lies before the previous one, so it is the first difference.
  struct {
    uint32_t addr;
    const char *dots;
  } cases[] = {{0x123, "."}, {0x000, ""}};
  for (const auto &c : cases) {
    uint8_t good = static_cast<uint8_t>(image[c.addr]);
    ASSERT_NE(good, 0);
    chip->flash.program_le(c.addr, 1, 0x00);
    char detail[96];
    std::snprintf(detail, sizeof(detail), "\nat address 0x%x expected 0x%02x, read 0x00\n", c.addr, good);
    EXPECT_EQ(run_child(o, true, 1),
              std::string("Target: SAM D21J18A (Rev D)\n") + c.dots + detail + "Error: verification failed\n");
    EXPECT_EQ(run_child(o, false, 1), "Error: verification failed\n");
  }
}

TEST_F(AtmelCm0p, ReadSavesTheFlashRange) {
  for (uint32_t i = 0; i < chip->flash.size(); i += 4) chip->flash.program_le(i, 4, i * 2654435761u);
  struct {
    int32_t offset;
    int32_t size;
  } cases[] = {{-1, -1}, {0x2000, 0x300}, {0x3FF00, -1}, {-1, 0}};
  for (const auto &c : cases) {
    std::string file = write_temp_file("read.bin", "stale");
    target_options_t o = no_actions();
    o.read = true;
    o.file_name = keep(file);
    o.offset = c.offset;
    o.size = c.size;
    run(o);
    size_t start = c.offset < 0 ? 0 : static_cast<size_t>(c.offset);
    size_t size = c.size < 0 ? chip->flash.size() - start : static_cast<size_t>(c.size);
    EXPECT_EQ(read_file(file), cells(chip->flash.cells, start, size)) << c.offset << " " << c.size;
  }
}

TEST_F(AtmelCm0p, EraseClearsFlashAndSecurity) {
  run(program_options(write_temp_file("erase.bin", pattern(1024, 3)), false));
  chip->security.stored = 1;
  target_options_t o = no_actions();
  o.erase = true;
  o.unlock = true;  // a protected chip is reached only with unlock requested
  chip->on_pins(false, true, true);
  chip->on_pins(true, true, true);
  ASSERT_TRUE(chip->protected_now());
  run(o);
  EXPECT_TRUE(chip->flash.is_erased(0, chip->flash.size()));
  EXPECT_EQ(chip->security.stored, 0);
  EXPECT_FALSE(chip->protected_now());
}

// The chip keeps DONE from one erase to the next (a run is not a power-on), and a reset cuts a
// running chip erase short: an erase must wait for its own DONE.
TEST_F(AtmelCm0p, EachEraseWaitsForItsOwnDone) {
  target_options_t erase = no_actions();
  erase.erase = true;
  run(erase);
  run(program_options(write_temp_file("erase.bin", pattern(1024, 3)), false));
  std::fill(chip->flash.cells.begin() + 1024, chip->flash.cells.end(), 0x00);
  run(erase);
  EXPECT_TRUE(chip->flash.is_erased(0, chip->flash.size()));
}

// What the driver leaves running when deselect resets the chip is cut short: the last page of
// the image, of the User Row and the security bit must be done before.
TEST_F(AtmelCm0p, NothingIsLeftRunningForTheFinalReset) {
  std::string image = pattern(512, 6);
  target_options_t o = program_options(write_temp_file("last.bin", image), false);
  o.lock = true;
  run(o);
  EXPECT_EQ(cells(chip->flash.cells, 0, 512), image);
  EXPECT_TRUE(chip->protected_now());
}

TEST_F(AtmelCm0p, LockedChipNeedsUnlock) {
  std::string first = write_temp_file("first.bin", pattern(512, 4));
  target_options_t lock = program_options(first);
  lock.lock = true;
  run(lock);
  ASSERT_EQ(chip->security.stored, 1);

  std::string second = pattern(700, 5);
  target_options_t o = program_options(write_temp_file("second.bin", second));
  EXPECT_EQ(run_child(o, false, 1), "Error: target is locked, unlock is necessary\n");
  target_options_t misaligned = o;
  misaligned.offset = 0x80;  // the option checks come first
  EXPECT_EQ(run_child(misaligned, false, 1), "Error: offset must be a multiple of 256 for the selected target\n");

  o.unlock = true;
  run(o);
  EXPECT_FALSE(chip->protected_now());
  EXPECT_EQ(cells(chip->flash.cells, 0, 700), second);
  EXPECT_TRUE(chip->flash.is_erased(700, chip->flash.size() - 700));  // the old image is gone too
}

TEST_F(AtmelCm0p, UserRowThroughTheFuseCommands) {
  std::vector<uint8_t> factory = chip->user_row.cells;
  std::string saved = ::testing::TempDir() + "vorn_user_row_" + std::to_string(getpid());
  target_options_t o = no_actions();
  std::string cmd = "w,51:48,0x9;v,51:48,9;r,*," + saved;
  o.fuse_cmd = cmd.c_str();
  run(o);
  std::vector<uint8_t> expected = factory;
  expected[6] = static_cast<uint8_t>((factory[6] & 0xF0) | 0x9);
  EXPECT_EQ(chip->user_row.cells, expected);
  EXPECT_EQ(read_file(saved), cells(expected, 0, 256));

  std::string row = pattern(256, 0x40);
  std::string load_cmd = "w,*," + write_temp_file("row.bin", row) + ";v,*," + write_temp_file("row2.bin", row);
  o.fuse_cmd = load_cmd.c_str();
  run(o);
  EXPECT_EQ(cells(chip->user_row.cells, 0, 256), row);

  o.fuse_cmd = "r,7:0,";
  EXPECT_EQ(run_child(o, false, 0), "0x40 (64)\n");
  o.fuse_cmd = "r1,:";
  EXPECT_EQ(run_child(o, false, 1), "Error: requested section (1) does not exist on the target\n");
}

// A busy bit that never clears ends the run once the limit has passed on the platform's clock.
uint64_t g_wait_start_us;

TEST_F(AtmelCm0p, StuckControllerEndsTheRunAtTheTimeLimit) {
  struct {
    bool erase;
    bool lock;  // a lock alone: SSB never completes, so the chip is not reported locked
    const char *transcript;
  } cases[] = {
      {false, false,
       "Error: NVMCTRL region unlock did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
      {true, false, "Error: DSU chip erase did not complete in 120000 ms (last status 0x00000000): the chip refuses a chip erase (it "
       "discarded the command; DSU STATUSB = 0x02)\nwaited 120 s\n"},
      {false, true,
       "Error: NVMCTRL set security bit did not complete in 5000 ms (last status 0x00000000)\nwaited 5 s\n"},
  };
  for (const auto &c : cases) {
    attach({{"stuck_busy", "1"}});
    target_options_t o = program_options(write_temp_file("stuck.bin", pattern(256, 6)), false);
    o.erase = c.erase;
    o.program = !c.lock;
    EXPECT_EQ(child_transcript(
                  [&] {
                    ops->select(&o);
                    g_wait_start_us = sim::now_us();
                    std::atexit([] {
                      std::fprintf(stderr, "waited %llu s\n",
                                   static_cast<unsigned long long>((sim::now_us() - g_wait_start_us) / 1000000));
                    });
                    if (o.erase) ops->erase();
                    if (o.program) ops->program();
                    else ops->lock();
                  },
                  1),
              c.transcript);
  }
}

}  // namespace
