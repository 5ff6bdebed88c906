// The SAM D5x/E5x driver on the bench: a virtual probe with a virtual SAM D5x, driven through
// the engine in the order of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "atmel_driver_fixture.h"
#include "targets/atmel_common.h"
#include "chips/samd5x.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"
#include "target.h"
#include "temp_file.h"

namespace {

// The images of these tests change from one 512-byte page to the next.
std::string page_pattern(size_t size, uint8_t seed) { return pattern(size, seed, 9); }

class AtmelCm4v2 : public atmel_driver_test<sim::samd5x_chip> {
 protected:
  AtmelCm4v2() : atmel_driver_test("samd5x", "samd51") {}

  // Writes User Page word 0 with BOOTPROT set to bootprot, the way the fuse commands do.
  void set_bootprot(int bootprot) {
    std::string cmd = "w,29:26," + std::to_string(bootprot);
    target_options_t o = no_actions();
    o.fuse_cmd = keep(cmd);
    run(o);
  }
};

TEST_F(AtmelCm4v2, NamesHelpAndEnumeration) {
  for (const char *name : {"same51", "samd51", "same53", "same54", "atmel_cm4v2"}) {
    const target_ops_t *found = nullptr;
    child_transcript([&] { found = target_get_ops(name); if (found != ops) abort(); }, 0);
  }
  EXPECT_EQ(ops->unlock, ops->erase);
  EXPECT_STREQ(ops->enumerate(0), "same51");
  EXPECT_STREQ(ops->enumerate(22), "same54");
  EXPECT_EQ(ops->enumerate(23), nullptr);
  EXPECT_STREQ(ops->help,
               "Fuses:\n  This device has one fuses section, which represents a complete User Row (512 bytes).\n");
}

TEST_F(AtmelCm4v2, SelectNamesTheDeviceOrRefusesAnUnknownId) {
  expect_selections(
      {
          {"0x60060305", "512", "Target: SAM D51J19A (Rev D)\n", 0},
          {"0x61840002", "1024", "Target: SAM E54N20A (Rev A)\n", 0},
          {"0x61810103", "256", "Target: SAM E51J18A (Rev B)\n", 0},
          {"0x60060F09", "512", "Error: unknown target device (DSU_DID = 0x60060f09)\n", 1},
      },
      [](sim::samd5x_chip &c) { return c.core.halted(); });
}

// Every 8 KB block the image touches is unlocked, erased and written whole; the blocks around
// it keep what they held, locked regions included.
TEST_F(AtmelCm4v2, ProgramWritesWholeBlocksAndVerifyComparesTheImage) {
  struct {
    int32_t offset;  // -1: none given
    size_t image;
    size_t written;
  } cases[] = {
      {-1, 1, 1},                       // one byte: one whole block, 0xFF after it
      {-1, 0, 0},
      {0x4000, 3 * 8192 + 700, 3 * 8192 + 700},  // across blocks and lock regions
      {0x7E000, 8192, 8192},            // the last block
      {0x7C000, 16384, 16384},          // up to the end of the flash
  };
  for (const auto &c : cases) {
    attach({});
    std::fill(chip->flash.cells.begin(), chip->flash.cells.end(), 0x00);  // programmed, never erased
    chip->user_page.program_le(8, 4, 0);                                  // every region locked
    std::string image = page_pattern(c.image, static_cast<uint8_t>(c.image));
    target_options_t o = program_options(write_temp_file("image5x.bin", image));
    o.offset = c.offset;
    run(o);

    size_t start = c.offset < 0 ? 0 : static_cast<size_t>(c.offset);
    size_t end = start + (c.written + 8191) / 8192 * 8192;
    const std::vector<uint8_t> &flash = chip->flash.cells;
    EXPECT_EQ(cells(flash, start, c.written), image.substr(0, c.written)) << c.image;
    EXPECT_EQ(cells(flash, start + c.written, end - start - c.written), std::string(end - start - c.written, '\xFF'));
    EXPECT_EQ(cells(flash, 0, start), std::string(start, '\0'));
    EXPECT_EQ(cells(flash, end, flash.size() - end), std::string(flash.size() - end, '\0'));
  }
}

TEST_F(AtmelCm4v2, ProgressDotsAndTheVerifyReport) {
  std::string image = page_pattern(8192 + 600, 9);
  std::string file = write_temp_file("dots5x.bin", image);
  EXPECT_EQ(run_child(program_options(file, false), true, 0), "Target: SAM D51J19A (Rev D)\n..");
  run(program_options(file, false));
  target_options_t o = program_options(file);
  o.program = false;
  EXPECT_EQ(run_child(o, true, 0), "Target: SAM D51J19A (Rev D)\n..................");

  chip->flash.program_le(0x2258, 1, 0);  // past the image, inside its last block: not compared
  EXPECT_EQ(run_child(o, false, 0), "");
  chip->flash.program_le(0x2100, 1, 0);  // in the 17th 512-byte block
  uint8_t good = static_cast<uint8_t>(image[0x2100]);
  ASSERT_NE(good, 0);
  char detail[96];
  std::snprintf(detail, sizeof(detail), "\nat address 0x2100 expected 0x%02x, read 0x00\n", good);
  EXPECT_EQ(run_child(o, true, 1), std::string("Target: SAM D51J19A (Rev D)\n................") + detail +
                                       "Error: verification failed\n");
}

TEST_F(AtmelCm4v2, ReadSavesTheFlashRange) {
  for (uint32_t i = 0; i < chip->flash.size(); i += 4) chip->flash.program_le(i, 4, i * 2654435761u);
  struct {
    int32_t offset;
    int32_t size;
  } cases[] = {{-1, -1}, {0x4000, 0x2000}, {-1, 0}};
  for (const auto &c : cases) {
    std::string file = write_temp_file("read5x.bin", "stale");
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
  target_options_t o = no_actions();
  o.read = true;
  o.file_name = keep(write_temp_file("odd5x.bin", ""));
  o.size = 0x1000;
  EXPECT_EQ(run_child(o, false, 1), "Error: size must be a multiple of 8192 for the selected target\n");
}

// The boot region refuses erase and writes: the run ends naming LOCKE and the block's address,
// whether or not verification was asked for.
TEST_F(AtmelCm4v2, BootProtectionRefusesTheBootRegion) {
  set_bootprot(13);  // 16 KB, in force from the next reset
  EXPECT_EQ(chip->boot_protected_size(), 16u * 1024);
  std::string file = write_temp_file("boot5x.bin", page_pattern(100, 1));
  EXPECT_EQ(run_child(program_options(file, false), false, 1),
            "Error: NVMCTRL block erase at address 0x00000000 failed (NVMCTRL INTFLAG = 0x0009: LOCKE)\n");
  target_options_t above = program_options(file);
  above.offset = 0x4000;
  run(above);
  EXPECT_EQ(cells(chip->flash.cells, 0x4000, 100), page_pattern(100, 1));
}

// -u -e runs two chip erases: each waits for its own DONE, so the reset after it does not cut
// it short.
TEST_F(AtmelCm4v2, EraseAndUnlockEachRunToTheirEnd) {
  run(program_options(write_temp_file("erase5x.bin", page_pattern(8192, 3)), false));
  target_options_t o = no_actions();
  o.lock = true;
  run(o);
  ASSERT_EQ(chip->security.in_force, 1);
  o = program_options(write_temp_file("erase5x_2.bin", page_pattern(700, 4)));
  EXPECT_EQ(run_child(o, false, 1), "Error: target is locked, unlock is necessary\n");

  o.unlock = true;
  o.erase = true;
  run(o);
  EXPECT_EQ(chip->chip_erases(), 2);
  EXPECT_EQ(chip->security.in_force, 0);
  EXPECT_EQ(cells(chip->flash.cells, 0, 700), page_pattern(700, 4));
  EXPECT_TRUE(chip->flash.is_erased(8192, chip->flash.size() - 8192));
}

// A chip that discards the chip erase never sets DONE: the bounded wait ends the run saying the
// chip refuses it, with STATUSB.
TEST_F(AtmelCm4v2, ADiscardedChipEraseEndsTheBoundedWaitSayingSo) {
  attach({{"chip_erase_lock", "1"}});
  target_options_t o = no_actions();
  EXPECT_EQ(child_transcript(
                [&] {
                  ops->select(&o);
                  atmel_dsu_chip_erase(0);  // the part's lock bit not read
                },
                1),
            "Error: DSU chip erase did not complete in 120000 ms (last status 0x00000000): the chip refuses a chip "
            "erase (it discarded the command; DSU STATUSB = 0x22)\n");
  EXPECT_EQ(chip->chip_erases(), 0);
}

TEST_F(AtmelCm4v2, UserPageThroughTheFuseCommands) {
  std::vector<uint8_t> factory = chip->user_page.cells;
  target_options_t o = no_actions();
  o.fuse_cmd = "w,95:64,0x7FFFFFFF;v,95:64,0x7FFFFFFF;w,511:480,0x12345678";
  run(o);
  std::vector<uint8_t> expected = factory;
  expected[11] = 0x7F;
  expected[60] = 0x78, expected[61] = 0x56, expected[62] = 0x34, expected[63] = 0x12;
  EXPECT_EQ(chip->user_page.cells, expected);

  std::string page = page_pattern(512, 0x40);
  std::string cmd = "w,*," + write_temp_file("page5x.bin", page) + ";v,*," + write_temp_file("page5x_2.bin", page);
  o.fuse_cmd = keep(cmd);
  run(o);
  EXPECT_EQ(cells(chip->user_page.cells, 0, 512), page);
  cmd = "w,*," + write_temp_file("short5x.bin", page.substr(0, 256));
  o.fuse_cmd = keep(cmd);
  EXPECT_NE(run_child(o, false, 1).find("Error: "), std::string::npos);
  o.fuse_cmd = "r1,:";
  EXPECT_EQ(run_child(o, false, 1), "Error: requested section (1) does not exist on the target\n");
}

uint64_t g_wait_start_us;

TEST_F(AtmelCm4v2, StuckControllerEndsTheRunAtTheTimeLimit) {
  struct {
    bool erase;
    bool fuse;
    const char *transcript;
  } cases[] = {
      // Programming waits on the probe, which reads the word that holds STATUS (its upper half).
      {false, false, "Error: NVMCTRL region unlock did not complete in 5000 ms (last status 0x0f000000)\nwaited 5 s\n"},
      {true, false, "Error: DSU chip erase did not complete in 120000 ms (last status 0x00000000): the chip refuses a chip erase (it "
       "discarded the command; DSU STATUSB = 0x02)\nwaited 120 s\n"},
      {false, true, "Error: NVMCTRL User Page erase did not complete in 5000 ms (last status 0x00000f00)\nwaited 5 s\n"},
  };
  for (const auto &c : cases) {
    attach({{"stuck_busy", "1"}});
    target_options_t o = program_options(write_temp_file("stuck5x.bin", page_pattern(512, 6)), false);
    o.erase = c.erase;
    EXPECT_EQ(child_transcript(
                  [&] {
                    ops->select(&o);
                    g_wait_start_us = sim::now_us();
                    std::atexit([] {
                      std::fprintf(stderr, "waited %llu s\n",
                                   static_cast<unsigned long long>((sim::now_us() - g_wait_start_us) / 1000000));
                    });
                    if (o.erase) ops->erase();
                    if (c.fuse) target_fuse_commands(ops, "w,0,0");
                    ops->program();
                  },
                  1),
              c.transcript);
  }
}

}  // namespace
