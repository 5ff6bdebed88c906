// The STM32G4 driver on a bench probe with a virtual STM32G4, called in the order of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/stm32g4.h"
#include "temp_file.h"

namespace {

// Checks a flash driver whose page size and bank layout depend on the chip's identity and option
// bits. Successful flash actions run in this process through the driver's table, after which the
// tests compare the simulated flash cells, the file read back or the log of FLASH_CR values. Runs
// that end in an error, and those judged by their messages, go to a child whose output and exit
// code are compared. The expected output begins with the part's name, flash size and bank mode,
// since the driver prints these before it checks offsets or the lock.
const target_ops_t *ops() { return target_get_ops("stm32g4"); }

class stm32g4_test : public driver_test {
 protected:
  // Without parameters the chip is a category 3 part with 512 KB in dual bank mode, as the
  // expected outputs below show.
  sim::stm32g4 &attach(const sim::chip_params &params = {}) { return attach_chip<sim::stm32g4>("stm32g4", params); }
  // The options are copied, so the caller's set is still as it was after the run.
  static std::string run(target_options_t o, int exit_code) { return run_child(ops(), o, exit_code); }
};

// The first line of output for the default part. Tests add the size line themselves, since it
// changes with the flash size and the bank mode.
constexpr const char *G47X = "Target: STM32G471/73/74/83/84\n";

// Only category 3 has a bank mode; the other parts have one bank of 2 KB pages whatever bit 22
// of their OPTR (reserved, reading 0) says.
TEST_F(stm32g4_test, IdentifiesThePartAndItsBankMode) {
  struct Case {
    sim::chip_params params;
    std::string output;
    int exit_code;
    int32_t page;  // 0: not selected
  };
  const Case cases[] = {
      {{{"idcode", "0x10006468"}}, "Target: STM32G431/41\nFlash size: 131072 bytes (single bank mode)\n", 0, 2048},
      {{{"idcode", "0x20006469"}}, std::string(G47X) + "Flash size: 524288 bytes (dual bank mode)\n", 0, 2048},
      {{{"idcode", "0x20006469"}, {"dbank", "0"}}, std::string(G47X) + "Flash size: 524288 bytes (single bank mode)\n", 0,
       4096},
      {{{"idcode", "0x10006479"}, {"flash_size_word", "0xFFFF0080"}},
       "Target: STM32G491/A1\nFlash size: 131072 bytes (single bank mode)\n", 0, 2048},
      {{{"idcode", "0x10006460"}}, "Error: unknown target device (DBGMCU_IDCODE = 0x10006460)\n", 1, 0},
  };
  for (const Case &c : cases) {
    attach(c.params);
    EXPECT_EQ(run(no_actions(), c.exit_code), c.output);
    // A part that was not recognised has no page size to try.
    if (!c.page) continue;
    target_options_t o = no_actions();
    o.offset = 2048;
    EXPECT_EQ(run(o, c.page == 2048 ? 0 : 1),
              c.output + (c.page == 2048 ? "" : "Error: offset must be a multiple of 4096 for the selected target\n"));
  }
}

// Offsets and sizes in both bank modes, across the boundary of the banks of a 512 KB part: the
// image lands where the contiguous offsets say, and no other page changes.
TEST_F(stm32g4_test, ProgramsPagesInBothBankModesAndAcrossTheBanks) {
  constexpr uint32_t SIZE = 512 * 1024;
  struct Case {
    const char *dbank;
    int32_t offset;
    size_t image_size;
    uint32_t written;  // bytes of whole pages programmed from the offset
  };
  // The same 5000 bytes take three pages, 6144 bytes, in dual bank mode and two pages, 8192 bytes,
  // in single bank mode. The rows that end exactly at the end of the flash guard the upper limit
  // of the range check.
  const Case cases[] = {
      {"1", -1, 0, 0},
      {"1", 0x800, 3000, 2 * 2048},
      {"1", 0x3F800, 5000, 3 * 2048},  // the last page of bank 1 and two of bank 2
      {"1", static_cast<int32_t>(SIZE - 2048), 2048, 2048},
      {"0", -1, 5000, 2 * 4096},
      {"0", 0x3F000, 5000, 2 * 4096},
      {"0", static_cast<int32_t>(SIZE - 4096), 4096, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "dbank " << c.dbank << ", offset " << c.offset << ", image " << c.image_size);
    sim::stm32g4 &g4 = attach({{"dbank", c.dbank}});
    g4.flash.cells.assign(SIZE, 0x00);  // old contents, so that erased pages show
    std::string img = flash_image(c.image_size);
    std::string path = write_temp_file("g4.bin", img);
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.program = o.verify = true;
    o.file_name = path.c_str();
    run_driver_actions(ops(), o);
    // Neither the programming bit nor an erase selection may be left set once the actions are
    // done.
    EXPECT_EQ(g4.flash_cr(), 0u);
    ops()->deselect();

    uint32_t start = c.offset < 0 ? 0 : static_cast<uint32_t>(c.offset);
    for (uint32_t i = 0; i < SIZE; i++) {
      uint8_t expected = 0x00;
      // At 0x3F800 with 5000 bytes, the image fills cells up to 0x40B87, erased 0xFF follows up to
      // 0x40FFF, and everything outside keeps 0x00.
      if (i >= start && i < start + c.written) {
        size_t k = i - start;
        expected = k < img.size() ? static_cast<uint8_t>(img[k]) : 0xFF;
      }
      ASSERT_EQ(g4.flash.cells[i], expected) << "at " << i;
    }
  }
}

// The page number restarts at 0 in bank 2, and BKER, 0x800, tells the banks apart. Offset 0x3F800
// is page 127 of bank 1: 127 * 8 + 2 = 0x3FA. The next two pages give 0x802 and 0x80A. Without
// BKER those values would erase pages 0 and 1 of bank 1. In single bank mode the second page
// starts at 4096 and is number 1, so 0x0A.
TEST_F(stm32g4_test, PagesOfBank2AreSelectedWithBker) {
  struct Case {
    const char *dbank;
    int32_t offset;
    size_t image_size;
    std::vector<uint32_t> cr;
  };
  const Case cases[] = {
      {"0", 0, 5000, {0x0, 0x2, 0x10002, 0x1, 0xA, 0x1000A, 0x1, 0x0}},
      {"1", 0x3F800, 5000, {0x0, 0x3FA, 0x103FA, 0x1, 0x802, 0x10802, 0x1, 0x80A, 0x1080A, 0x1, 0x0}},
  };
  for (const Case &c : cases) {
    sim::stm32g4 &g4 = attach({{"dbank", c.dbank}});
    std::string path = write_temp_file("g4.bin", flash_image(c.image_size));
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.program = true;
    o.file_name = path.c_str();
    run_driver_actions(ops(), o);
    EXPECT_EQ(g4.cr_log, c.cr) << c.dbank;
    ops()->deselect();
  }
}

// A 256 KB part in dual-bank mode: bank 1 holds 128 KB, bank 2 starts at 0x08040000 after a
// gap of 128 KB. Offsets are addresses; the gap is skipped, must hold 0xFF in an image, and
// reads as 0xFF into the file.
TEST_F(stm32g4_test, ASmallerDualBankPartIsAddressedAcrossTheGap) {
  // BANK is the size of one bank and BANK2 the offset at which the second starts. The cells of the
  // simulated flash have no gap, so bank 2 begins at cell 0x20000 but at offset 0x40000.
  constexpr uint32_t BANK = 0x20000, BANK2 = 0x40000;
  const std::string head = std::string(G47X) + "Flash size: 262144 bytes (dual bank mode)\n";
  std::string old_cells = flash_image(2 * BANK);  // what the chip holds before the run
  std::string piece = flash_image(0x800);
  // Fills the last page of bank 1, passes over the gap with 0xFF and ends in the first page of
  // bank 2: 0x21000 bytes, of which 0x1000 are to be programmed.
  std::string across = piece + std::string(BANK2 - BANK, '\xFF') + piece;  // from 0x1F800
  struct Case {
    const char *what;
    int32_t offset, size;
    bool program, read;
    std::string image;
    std::string error;  // empty: the run succeeds
  };
  // The second image is one byte longer than the page at 0x1F800, so its last byte lands on the
  // first address of the gap. The last row asks for 0x60800 bytes from offset 0, which is 0x800
  // past the end of bank 2 at 0x60000.
  const Case cases[] = {
      {"program across the gap", 0x1F800, -1, true, false, across, ""},
      {"image data in the gap", 0x1F800, -1, true, false, piece + "\x01",
       "Error: the image holds data in the gap between the banks, first at 0x08020000; it must hold 0xFF there\n"},
      {"read of both banks and the gap", -1, -1, false, true, "", ""},
      {"range starting in the gap", 0x30000, 0x1000, false, true, "",
       "Error: offset is too big for the selected target: 0x08030000 lies in the gap between bank 1 (up to "
       "0x0801ffff) and bank 2 (from 0x08040000)\n"},
      {"range past bank 2", -1, 0x60800, false, true, "", "Error: size is too big for the selected target\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::stm32g4 &g4 = attach({{"flash_kb", "256"}});
    g4.flash.cells.assign(old_cells.begin(), old_cells.end());
    std::string path = c.read ? write_temp_file("g4_read.bin", "") : write_temp_file("g4.bin", c.image);
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.size = c.size;
    o.program = o.verify = c.program;
    o.read = c.read;
    o.file_name = path.c_str();
    // An error would end the test process itself, so these rows run in a child and skip the checks
    // of the flash.
    if (!c.error.empty()) {
      EXPECT_EQ(run(o, 1), head + c.error);
      continue;
    }
    run_driver_actions(ops(), o);
    ops()->deselect();
    std::string cells(g4.flash.cells.begin(), g4.flash.cells.end());
    if (c.program) {
      // Pages 63 of bank 1 and 0 of bank 2 erased and written, nothing else touched.
      EXPECT_EQ(g4.cr_log, (std::vector<uint32_t>{0x0, 0x1FA, 0x101FA, 0x1, 0x802, 0x10802, 0x1, 0x0}));
      // Counted in cells, the two pieces lie next to each other, from 0x1F800 to 0x207FF. The old
      // contents must survive on both sides of them.
      EXPECT_EQ(cells, old_cells.substr(0, 0x1F800) + piece + piece + old_cells.substr(BANK + 0x800));
    } else {
      std::ifstream in(path, std::ios::binary);
      std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The file follows addresses, not cells: 0x60000 bytes, with the filler between the two
      // halves of the flash.
      EXPECT_EQ(back, old_cells.substr(0, BANK) + std::string(BANK2 - BANK, '\xFF') + old_cells.substr(BANK));
    }
  }
}

// Both banks are erased by one start: the two mass erase bits, 0x4 for bank 1 and 0x8000 for bank
// 2, are set together. With one of them missing, half of the flash would keep its 0x00.
TEST_F(stm32g4_test, EraseIsAMassEraseOfBothBanks) {
  sim::stm32g4 &g4 = attach();
  g4.flash.cells.assign(g4.flash.size(), 0x00);
  target_options_t o = no_actions();
  o.erase = true;
  run_driver_actions(ops(), o);
  EXPECT_EQ(g4.cr_log, (std::vector<uint32_t>{0x0, 0x8004, 0x18004, 0x0}));
  EXPECT_TRUE(g4.flash.is_erased(0, g4.flash.size()));
  ops()->deselect();
}

TEST_F(stm32g4_test, FuseSectionsAreTheOptionRegisters) {
  sim::stm32g4 &g4 = attach();
  // Sections 0 to 10 read the option registers in the help text's order (the model's order).
  target_options_t o = no_actions();
  // The sections are read by calling the driver directly, which needs the chip selected first.
  ops()->select(&o);
  for (int s = 0; s < 11; s++) {
    uint8_t buf[4] = {};
    ASSERT_EQ(ops()->fuse_read(s, buf), 4);
    EXPECT_EQ(le32(buf), g4.option_reg(static_cast<size_t>(s))) << s;
  }
  uint8_t buf[4] = {};
  // An index outside 0 to 10 is answered with a length of 0 and no error, which is how a caller
  // can tell where the sections end.
  EXPECT_EQ(ops()->fuse_read(11, buf), 0);
  EXPECT_EQ(ops()->fuse_read(-1, buf), 0);
  ops()->deselect();

  // A write changes the register at once and stores it; it comes into force at a reload only.
  attach();
  o = no_actions();
  // Each write is followed by a verify of the same bits, which passes because the register shows
  // the new value before any reload. The warning is expected at the first write of the run and not
  // repeated at the second.
  o.fuse_cmd = "w0,16,0;v0,16,0;w5,31:0,0x12345678;v5,31:0,0x12345678";
  EXPECT_EQ(run(o, 0), std::string(G47X) +
                           "Flash size: 524288 bytes (dual bank mode)\n"
                           "  writing value 0x0 to bit 16 in section 0: Warning: the new option bytes take effect at "
                           "the next power-on or option reload\nOK\n"
                           "  verifying bit 16 from section 0: OK\n"
                           "  writing value 0x12345678 to bits 31:0 in section 5: OK\n"
                           "  verifying bits 31:0 from section 5: OK\n");
}

// Reading section 11 returns 0, but writing it ends the process, hence the child. The call goes
// straight to the driver, without a fuse command in the options.
TEST_F(stm32g4_test, AFuseWriteOutsideTheSectionsIsAnInternalError) {
  attach();
  uint8_t buf[4] = {};
  std::string out = child_transcript(
      [&] {
        target_options_t o = no_actions();
        ops()->select(&o);
        ops()->fuse_write(11, buf);
      },
      1);
  EXPECT_EQ(out, "Error: internal: incorrect section index in target_fuse_write()\n");
}

// A locked chip refuses a read but lets an unlock request through to the driver, whose own message
// then appears. The lock row uses an unlocked chip, so that the check for a locked one cannot end
// the run first.
TEST_F(stm32g4_test, LockedChipAndUnsupportedOperations) {
  std::string path = write_temp_file("g4.bin", flash_image(100));
  struct Case {
    const char *rdp;
    bool lock, unlock, read;
    std::string error;
  };
  const Case cases[] = {
      {"0xBB", false, false, true, "Error: target is locked, unlock is necessary\n"},
      {"0xBB", false, true, false, "Error: target_unlock() is not implemented yet\n"},
      {"0xAA", true, false, false, "Error: target_lock() is not implemented yet\n"},
  };
  for (const Case &c : cases) {
    attach({{"rdp", c.rdp}});
    target_options_t o = no_actions();
    o.lock = c.lock;
    o.unlock = c.unlock;
    o.read = c.read;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 1), std::string(G47X) + "Flash size: 524288 bytes (dual bank mode)\n" + c.error) << c.rdp;
  }
}

// Page 1 is the protected one and lies at offset 0x800, so both the mass erase and the page erase
// run into it. The stuck status has bit 16, BSY, alone. The fuse row sets no flash action, which
// leaves option programming as the first operation to wait for that bit; its progress text is
// already printed when the limit ends the run.
TEST_F(stm32g4_test, AnErrorBitOrAStuckBusyBitEndsTheRun) {
  std::string path = write_temp_file("g4.bin", flash_image(3000));
  struct Case {
    sim::chip_params params;
    bool erase, program;
    const char *fuse_cmd;
    std::string error;
  };
  const Case cases[] = {
      {{{"wrp1a", "0x00010001"}}, true, false, nullptr, "Error: flash operation failed. FLASH_SR = 0x00000010\n"},
      {{{"wrp1a", "0x00010001"}}, false, true, nullptr, "Error: flash operation failed. FLASH_SR = 0x00000010\n"},
      {{{"stuck_busy", "1"}}, true, false, nullptr,
       "Error: mass erase did not complete in 120000 ms (last status 0x00010000)\n"},
      {{{"stuck_busy", "1"}}, false, true, nullptr,
       "Error: page erase did not complete in 5000 ms (last status 0x00010000)\n"},
      {{{"stuck_busy", "1"}}, false, false, "w0,16,0",
       "  writing value 0x0 to bit 16 in section 0: "
       "Error: option programming did not complete in 120000 ms (last status 0x00010000)\n"},
  };
  for (const Case &c : cases) {
    attach(c.params);
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.offset = 0x800;
    o.fuse_cmd = c.fuse_cmd;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 1), std::string(G47X) + "Flash size: 524288 bytes (dual bank mode)\n" + c.error);
  }
}

// The name is listed for three indices before the null pointer ends the list. The help text is
// compared in full because its section numbers are the indices that fuse commands use.
TEST(Stm32g4Driver, NamesAndHelp) {
  const target_ops_t *d = ops();
  for (int i = 0; i < 3; i++) EXPECT_STREQ(d->enumerate(i), "stm32g4");
  EXPECT_EQ(d->enumerate(3), nullptr);
  EXPECT_STREQ(d->help,
               "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
               "     0 - OPTR     (Option register)\n"
               "     1 - PCROP1SR (Bank 1 PCROP start address register)\n"
               "     2 - PCROP1ER (Bank 1 PCROP end address register)\n"
               "     3 - WRP1AR   (Bank 1 WRP area A address register)\n"
               "     4 - WRP1BR   (Bank 1 WRP area B address register)\n"
               "     5 - SEC1R    (Bank 1 securable memory area)\n"
               "     6 - PCROP2SR (Bank 2 PCROP start address register)\n"
               "     7 - PCROP2ER (Bank 2 PCROP end address register)\n"
               "     8 - WRP2AR   (Bank 2 WRP area A address register)\n"
               "     9 - WRP2BR   (Bank 2 WRP area B address register)\n"
               "    10 - SEC2R    (Bank 2 securable memory area)\n"
               "Flash:\n"
               "  On the dual-bank parts below 512 KB bank 2 starts at 0x08040000, after a gap: offsets are\n"
               "  addresses minus 0x08000000 up to the end of bank 2 (the default range covers both banks),\n"
               "  the gap is skipped, an image must hold 0xFF there and a read fills it with 0xFF.\n");
}

}  // namespace
