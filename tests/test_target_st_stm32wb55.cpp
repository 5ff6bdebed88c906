// The STM32WB55 driver on a bench probe with a virtual STM32WB55, called in the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/stm32wb55.h"
#include "temp_file.h"

namespace {

// Drives the driver table returned by target_get_ops against a simulated chip and compares the
// printed text, the logged control register writes and the flash contents. Each test attaches a
// chip with chosen parameters, starts from the options of no_actions and sets just what it needs.
// Runs that are judged by text and exit code go through a child process; runs that are judged by
// their effect on the chip call run_driver_actions here and then deselect.
const target_ops_t *ops() { return target_get_ops("stm32wb55"); }

class stm32wb55_test : public driver_test {
 protected:
  sim::stm32wb55 &attach(const sim::chip_params &params = {}) {
    return attach_chip<sim::stm32wb55>("stm32wb55", params);
  }
  // The child process lets a test expect an exit code of 1 without ending the test program itself.
  static std::string run(target_options_t o, int exit_code) { return run_child(ops(), o, exit_code); }
};

const std::string WB = "Target: STM32WB55/35\nTotal flash size: 1048576 bytes\n";
// SFSA counts 4096-byte pages: 0x80 * 4096 = 524288 bytes, half of the flash.
const std::string WB_SFSA_80 = WB + "Accessible due to SFSA: 524288 bytes\n";

TEST_F(stm32wb55_test, IdentifiesTheChipAndItsAccessibleFlash) {
  struct Case {
    sim::chip_params params;
    std::string output;
    int exit_code;
  };
  // The low 12 bits of the IDCODE are the device ID: 0x495 is accepted with another revision in
  // the upper half, 0x494 is refused. The locked chip is still identified before the run stops.
  const Case cases[] = {
      {{{"sfsa", "0x80"}}, WB_SFSA_80, 0},
      {{{"idcode", "0x10036495"}, {"fsd", "1"}}, WB, 0},
      {{{"idcode", "0x20016494"}}, "Error: unknown target device (DBGMCU_IDCODE = 0x20016494)\n", 1},
      {{{"rdp", "0xBB"}, {"fsd", "1"}}, WB + "Error: target is locked, unlock is necessary\n", 1},
  };
  for (const Case &c : cases) {
    attach(c.params);
    target_options_t o = no_actions();
    o.read = true;
    // Zero bytes give the run an action without data to move, so the output is the identification
    // text alone.
    o.size = 0;
    std::string path = write_temp_file("wb_read.bin", "");
    // The option keeps a bare pointer, so path has to outlive the run.
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, c.exit_code), c.output);
  }
}

TEST_F(stm32wb55_test, EveryOperationStaysBelowTheSecureArea) {
  // Erase: page by page up to SFSA, the secure pages never addressed.
  sim::stm32wb55 &wb = attach({{"sfsa", "0x80"}});
  // Zeros make an erased byte (0xFF) distinguishable from an untouched one.
  wb.flash.cells.assign(wb.flash.size(), 0x00);
  target_options_t o = no_actions();
  o.erase = true;
  run_driver_actions(ops(), o);
  EXPECT_TRUE(wb.flash.is_erased(0, 0x80000));
  EXPECT_EQ(std::count(wb.flash.cells.begin() + 0x80000, wb.flash.cells.end(), 0x00), 0x80000);
  // One write before the pages, two for each of the 0x80 pages (select, then start) and one after
  // them: 258.
  EXPECT_EQ(wb.cr_log.size(), 1 + 2 * 0x80 + 1u);
  // Entry 0 comes before the pages, so page n starts at entry 2n + 2; page 0x7F is entry 256, with
  // the value 0x103FA.
  EXPECT_EQ(wb.cr_log[2 * 0x80], (0x7Fu << 3) | 0x10002);
  ops()->deselect();

  // The option checks take the accessible size as the flash size.
  struct Case {
    int32_t offset, size;
    std::string error;
  };
  // The first offset lies just past the accessible area. The last case has a valid offset and
  // size, but 0x7F000 + 0x2000 = 0x81000 exceeds 0x80000.
  const Case cases[] = {
      {0x80000, -1, "Error: offset is too big for the selected target\n"},
      {-1, 0x81000, "Error: size is too big for the selected target\n"},
      {0x7F000, 0x2000, "Error: size is too big for the selected target\n"},
  };
  for (const Case &c : cases) {
    attach({{"sfsa", "0x80"}});
    o = no_actions();
    o.offset = c.offset;
    o.size = c.size;
    o.read = true;
    o.file_name = "unused.bin";
    EXPECT_EQ(run(o, 1), WB_SFSA_80 + c.error) << c.offset;
  }

  // A read of the default range reads up to SFSA.
  sim::stm32wb55 &full = attach({{"sfsa", "0x80"}});
  std::string content = flash_image(0x80000);
  std::copy(content.begin(), content.end(), full.flash.cells.begin());
  std::string path = write_temp_file("wb_read.bin", "");
  o = no_actions();
  o.read = true;
  o.file_name = path.c_str();
  run_driver_actions(ops(), o);
  ops()->deselect();
  // Comparing whole strings also checks the length: a read beyond SFSA would make the file longer.
  EXPECT_EQ(read_file(path), content);
}

TEST_F(stm32wb55_test, ProgramsInTwoPassesErasingFirst) {
  struct Case {
    int32_t offset;
    size_t image_size;
    std::string progress;
    std::vector<uint32_t> cr;
  };
  // The 4097 bytes at 0x3000 touch pages 3 and 4: (3 << 3) | 2 = 0x1A and (4 << 3) | 2 = 0x22,
  // each repeated with the start bit 0x10000. Both erases come before the two programming writes
  // of 0x1. Dots do not count single pages: two pages give one per pass, five give two. An empty
  // cr list skips the log comparison.
  const Case cases[] = {
      {-1, 0, "Warning: the image is empty; nothing to program\n,", {0x0, 0x0}},
      {0x3000, 4097, ".,.", {0x0, 0x1A, 0x1001A, 0x22, 0x10022, 0x1, 0x1, 0x0}},
      {0x1000, 5 * 4096, "..,..", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    sim::stm32wb55 &wb = attach({{"fsd", "1"}});
    wb.flash.cells.assign(wb.flash.size(), 0x00);
    std::string img = flash_image(c.image_size);
    std::string path = write_temp_file("wb.bin", img);
    target_options_t o = no_actions();
    o.offset = c.offset;
    // Erase is not requested, so the page erases in the log come from programming itself.
    o.program = true;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 0), WB + c.progress);
    // The run in the child left this chip alone: run the driver here for its effect.
    run_driver_actions(ops(), o);
    if (!c.cr.empty()) {
      EXPECT_EQ(wb.cr_log, c.cr);
    }
    ops()->deselect();
    uint32_t start = c.offset < 0 ? 0 : static_cast<uint32_t>(c.offset);
    // Rounds up to whole pages: 4097 gives 8192, an empty image gives 0.
    uint32_t written = static_cast<uint32_t>((c.image_size + 4095) / 4096 * 4096);
    for (uint32_t i = 0; i < wb.flash.size(); i++) {
      uint8_t expected = 0x00;
      // Bytes behind the image in its last page must read erased, and all bytes outside the
      // touched pages must keep their zeros.
      if (i >= start && i < start + written) expected = i - start < img.size() ? static_cast<uint8_t>(img[i - start]) : 0xFF;
      ASSERT_EQ(wb.flash.cells[i], expected) << "at " << i;
    }
  }
}

// As on the STM32G0: a blank chip latched EMPTY; programmed from its first word it starts its
// firmware at the run's final reset.
TEST_F(stm32wb55_test, ABlankChipProgrammedStartsItsFirmware) {
  sim::stm32wb55 &wb = attach({{"fsd", "1"}});
  // Without this precondition the later check that the flag is cleared could pass on a chip that
  // was never empty.
  ASSERT_TRUE(wb.flash_empty());
  std::string path = write_temp_file("wb.bin", flash_image(100));
  target_options_t o = no_actions();
  o.program = o.verify = true;
  o.file_name = path.c_str();
  run_driver_actions(ops(), o);
  ops()->deselect();
  EXPECT_FALSE(wb.flash_empty());
  EXPECT_EQ(wb.started_from(), sim::stm32wb55::boot_memory::main_flash);
}

TEST_F(stm32wb55_test, UnsupportedOperationsStopTheRun) {
  struct Case {
    bool lock, unlock;
    const char *fuse_cmd;
    std::string error;
  };
  // The write command ends with the fuse read message too, because the run reaches the read first.
  const Case cases[] = {
      {true, false, nullptr, "Error: target_lock() is not implemented yet\n"},
      {false, true, nullptr, "Error: target_unlock() is not implemented yet\n"},
      {false, false, "r0,:", "Error: target_fuse_read() is not implemented yet\n"},
      {false, false, "w8,31:0,0", "Error: target_fuse_read() is not implemented yet\n"},
  };
  for (const Case &c : cases) {
    attach({{"fsd", "1"}});
    target_options_t o = no_actions();
    o.lock = c.lock;
    o.unlock = c.unlock;
    o.fuse_cmd = c.fuse_cmd;
    EXPECT_EQ(run(o, 1), WB + c.error);
  }
}

TEST_F(stm32wb55_test, AnErrorBitOrAStuckBusyBitEndsTheRun) {
  std::string path = write_temp_file("wb.bin", flash_image(100));
  struct Case {
    sim::chip_params params;
    bool erase, program;
    std::string error;
  };
  // The first case protects page 2 alone (start and end are both 2), and status bit 4 reports the
  // write protection error. In the others 0x00050000 has bits 16 and 18 set, the busy flags.
  // Programming alone fails with the page erase message because its erase pass comes first.
  const Case cases[] = {
      {{{"fsd", "1"}, {"wrp1a", "0x00020002"}}, true, false, "Error: flash operation failed. FLASH_SR = 0x00000010\n"},
      {{{"fsd", "1"}, {"stuck_busy", "1"}}, true, false,
       "Error: page erase did not complete in 5000 ms (last status 0x00050000)\n"},
      {{{"fsd", "1"}, {"stuck_busy", "1"}}, false, true,
       "Error: page erase did not complete in 5000 ms (last status 0x00050000)\n"},
  };
  for (const Case &c : cases) {
    attach(c.params);
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 1), WB + c.error);
  }
}

TEST(Stm32wb55Driver, NamesAndHelp) {
  EXPECT_STREQ(ops()->enumerate(0), "stm32wb55");
  // The null pointer after the single name marks the end of the list.
  EXPECT_EQ(ops()->enumerate(1), nullptr);
  EXPECT_STREQ(ops()->help,
               "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
               "    0 - OPTR (option register)\n"
               "    1 - PCROP1ASR (PCROP area A start address register)\n"
               "    2 - PCROP1AER (PCROP area A end address register)\n"
               "    3 - PCROP1BSR (PCROP area B start address register)\n"
               "    4 - PCROP1BER (PCROP area B end address register)\n"
               "    5 - WRP1AR (WRP area A address register)\n"
               "    6 - WRP1BR (WRP area B address register)\n"
               "    7 - IPCCBR (IPCC mailbox data buffer address register)\n"
               "    8 - SFR (Secure flash memory start address register)\n"
               "    9 - SRRVR (Secure SRAM2 start address and CPU2 reset vector register)\n");
}

}  // namespace
