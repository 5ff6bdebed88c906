// The STM32G0 driver on a bench probe with a virtual STM32G0, called in the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/stm32g0.h"
#include "console.h"
#include "dap/dap.h"
#include "run_program.h"
#include "sim_time.h"
#include "target.h"
#include "temp_file.h"

namespace {

// Checks a flash driver against a simulated chip with 128 KB of flash. Tests that judge the chip's
// state run the driver in this process: attach, set the options, run the steps from select on,
// look at the flash cells or at the log of FLASH_CR values, and deselect. Tests that judge
// messages hand the options to a child run and compare its whole output and exit code, because an
// error ends the run. In the tests built on a table of cases, each row attaches the chip anew, so
// no row inherits flash or lock state from the one before.
constexpr uint32_t FLASH_SIZE = 128 * 1024;
// The unit of erase, and the unit to which an image is rounded up: 3000 bytes take two pages, 4096
// bytes.
constexpr uint32_t PAGE = 2048;

class stm32g0_test : public driver_test {
 protected:
  // A fresh bench with the chip, its probe opened and set up as a run does.
  sim::stm32g0 &attach(const sim::chip_params &params = {}) { return attach_chip<sim::stm32g0>("stm32g0", params); }

  static const target_ops_t *ops() { return target_get_ops("stm32g0"); }

  // The driver's steps between select and deselect, in the order of a run, for the actions set.
  static void actions(target_options_t &o) { run_driver_actions(ops(), o); }

  // A whole run in a child with verbose output: what it printed.
  static std::string run_child(target_options_t o, int exit_code) {
    // The options come in by value, so a test can pass the same set to a second run.
    return driver_test::run_child(ops(), o, exit_code);
  }
};

// The last row shares its low 12 bits, 0x460, with the first but has 0 in bits 15:12, and must be
// refused. The first two rows differ in the upper half alone and must name the same part.
TEST_F(stm32g0_test, IdentifiesTheChipByTheLowHalfOfDbgIdcode) {
  struct Case {
    const char *idcode;
    std::string output;
    int exit_code;
  };
  const Case cases[] = {
      {"0x20006460", "Target: STM32G071/81\n", 0},
      {"0xFFFF6460", "Target: STM32G071/81\n", 0},
      {"0x10016466", "Target: STM32G031/41\n", 0},
      {"0x20000460", "Error: unknown target device (DBG_IDCODE = 0x20000460)\n", 1},
  };
  for (const Case &c : cases) {
    attach({{"idcode", c.idcode}});
    EXPECT_EQ(run_child(no_actions(), c.exit_code), c.output) << c.idcode;
  }
}

TEST_F(stm32g0_test, SelectHaltsTheCoreAtItsResetVectorWithTheControllerOpen) {
  // Firmware that sleeps with the debug clocks off is reached only by connecting under reset.
  sim::stm32g0 &g0 = attach({{"firmware_sleeps", "1"}});
  target_options_t o = no_actions();
  ops()->select(&o);
  EXPECT_TRUE(g0.core.halted());
  EXPECT_EQ(g0.core.demcr(), 1u);
  // A value of 0 means that both lock bits, 31 and 30, are clear, so the actions that follow
  // select need no unlock of their own.
  EXPECT_EQ(g0.flash_cr(), 0u);
  ops()->deselect();
  // A system reset without the vector catch: the controller is locked again.
  EXPECT_EQ(g0.core.demcr(), 0u);
  EXPECT_EQ(g0.flash_cr(), 0xC0000000u);
}

// Each image is programmed over a flash full of 0x00, which tells three kinds of cell apart
// afterwards: image bytes, 0xFF in the erased tail of the last page, and 0x00 where no page was
// touched.
TEST_F(stm32g0_test, ProgramsPageByPageAndLeavesOtherPagesAlone) {
  struct Case {
    int32_t offset;
    size_t image_size;
    uint32_t written;  // bytes of whole pages programmed from the offset
  };
  const Case cases[] = {
      {-1, 0, 0},
      {-1, 3000, 2 * PAGE},
      {0x800, 3000, 2 * PAGE},
      {0x1800, 3 * PAGE, 3 * PAGE},
      {static_cast<int32_t>(FLASH_SIZE - PAGE), PAGE, PAGE},
      {-1, FLASH_SIZE, FLASH_SIZE},  // the whole flash
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", image " << c.image_size);
    sim::stm32g0 &g0 = attach();
    g0.flash.cells.assign(FLASH_SIZE, 0x00);  // old contents, so that erased pages show
    std::string img = flash_image(c.image_size);
    std::string path = write_temp_file("g0.bin", img);
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.program = o.verify = true;
    o.file_name = path.c_str();
    actions(o);
    // Has to be read before deselect, whose reset puts the lock bits back and turns the register
    // into 0xC0000000.
    EXPECT_EQ(g0.flash_cr(), 0u);
    ops()->deselect();

    // A negative offset stands for the start of the flash.
    uint32_t start = c.offset < 0 ? 0 : static_cast<uint32_t>(c.offset);
    for (uint32_t i = 0; i < FLASH_SIZE; i++) {
      uint8_t expected = 0x00;
      // For offset 0x800 and 3000 bytes, cells 2048 to 5047 hold the image, 5048 to 6143 hold
      // 0xFF, and the rest keep 0x00.
      if (i >= start && i < start + c.written) {
        size_t k = i - start;
        expected = k < img.size() ? static_cast<uint8_t>(img[k]) : 0xFF;
      }
      ASSERT_EQ(g0.flash.cells[i], expected) << "at " << i;
    }
  }
}

// A blank chip latched EMPTY and would start its system memory at the run's final reset: once
// its first word is programmed the driver clears EMPTY and the firmware starts. A chip whose
// first word stays erased keeps EMPTY, one that held firmware never had it.
TEST_F(stm32g0_test, ABlankChipProgrammedStartsItsFirmware) {
  using boot = sim::stm32g0::boot_memory;
  struct Case {
    bool blank;
    bool erase;
    int32_t offset;
    boot started;
  };
  // In the third row the image starts at 0x800, so the word at offset 0 stays erased even though
  // the programming succeeds. That row alone must end in system memory.
  const Case cases[] = {
      {true, true, -1, boot::main_flash},
      {true, false, -1, boot::main_flash},
      {true, false, 0x800, boot::system_memory},
      {false, true, -1, boot::main_flash},
  };
  std::string path = write_temp_file("g0.bin", flash_image(3000));
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "blank " << c.blank << ", erase " << c.erase << ", offset " << c.offset);
    sim::stm32g0 &g0 = attach();
    if (!c.blank) {
      g0.flash.cells.assign(FLASH_SIZE, 0x00);
      // The cells are filled after the chip was attached blank. Powering on again lets it start
      // with contents in its flash, as a chip that held firmware would.
      g0.power_on();
    }
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.erase = c.erase;
    o.program = o.verify = true;
    o.file_name = path.c_str();
    actions(o);
    ops()->deselect();
    // Asked after deselect, since it is the reset there that decides which memory the chip starts
    // from.
    EXPECT_EQ(g0.started_from(), c.started);
  }
}

// Without the erase option, programming has to erase for itself, page by page. The 3000 bytes at
// 0x800 fall on pages 1 and 2. The page number sits above the three lowest bits and PER is 0x2, so
// page 1 gives 1 * 8 + 2 = 0x0A and page 2 gives 2 * 8 + 2 = 0x12; STRT adds 0x10000.
TEST_F(stm32g0_test, ErasesAndWritesOnlyThePagesAnImageCovers) {
  sim::stm32g0 &g0 = attach();
  std::string path = write_temp_file("g0.bin", flash_image(3000));
  target_options_t o = no_actions();
  o.offset = 0x800;
  o.program = true;
  o.file_name = path.c_str();
  actions(o);
  // Select leaves FLASH_CR at 0; then each page: PER with its number, the same with STRT, PG.
  const std::vector<uint32_t> page_starts = {0x00000000, 0x0000000A, 0x0001000A, 0x00000001, 0x00000012, 0x00010012,
                                             0x00000001, 0x00000000};
  EXPECT_EQ(g0.cr_log, page_starts);
  ops()->deselect();
}

TEST_F(stm32g0_test, EraseIsAMassErase) {
  sim::stm32g0 &g0 = attach();
  // A new chip is blank, so without old contents the check for an erased flash would pass even if
  // nothing had been erased.
  g0.flash.cells.assign(FLASH_SIZE, 0x00);
  target_options_t o = no_actions();
  o.erase = true;
  actions(o);
  // One start for the whole chip: the mass erase bit 0x4, the same with STRT, then back to 0. A
  // driver that erased page by page would leave page numbers in this log.
  EXPECT_EQ(g0.cr_log, (std::vector<uint32_t>{0x00000000, 0x00000004, 0x00010004, 0x00000000}));
  EXPECT_TRUE(g0.flash.is_erased(0, FLASH_SIZE));
  ops()->deselect();
}

TEST_F(stm32g0_test, ReadsTheFlashIntoAFile) {
  struct Case {
    int32_t offset;
    int32_t size;
    const char *flash_size_word;
    uint32_t start, length;
  };
  // With offset and size both -1 the range is the whole flash, whose length comes from the size
  // word: its low byte 0x80 is 128, in KB. A size of 0 is a valid request and differs from -1: it
  // must give an empty file.
  const Case cases[] = {
      {-1, -1, "0xFFFF0080", 0, FLASH_SIZE},
      {-1, -1, "0xFFFFFF80", 0, FLASH_SIZE},  // only the low 8 bits count
      {0x800, 0x1000, "0xFFFF0080", 0x800, 0x1000},
      {0x800, 0, "0xFFFF0080", 0x800, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    sim::stm32g0 &g0 = attach({{"flash_size_word", c.flash_size_word}});
    std::string content = flash_image(FLASH_SIZE);
    std::memcpy(g0.flash.cells.data(), content.data(), FLASH_SIZE);
    // The file starts with other contents, so the row of size 0 also shows that a read replaces
    // what was there instead of leaving it.
    std::string path = write_temp_file("g0_read.bin", "stale");
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.size = c.size;
    o.read = true;
    o.file_name = path.c_str();
    actions(o);
    ops()->deselect();
    EXPECT_EQ(read_file(path), content.substr(c.start, c.length));
  }
}

TEST_F(stm32g0_test, VerificationStopsAtTheFirstDifference) {
  sim::stm32g0 &g0 = attach();
  std::string img = flash_image(5000);
  std::memcpy(g0.flash.cells.data(), img.data(), img.size());
  // Clears the high half of one byte, which makes a difference as long as the image has a bit set
  // there. Offset 4100 is 0x1004, hence the address 0x8001004 in the message.
  g0.flash.cells[4100] &= 0x0F;
  std::string path = write_temp_file("g0.bin", img);
  target_options_t o = no_actions();
  o.verify = true;
  o.file_name = path.c_str();
  char detail[128];
  snprintf(detail, sizeof detail, "\nat address 0x8001004 expected 0x%02x, read 0x%02x\n",
           static_cast<uint8_t>(img[4100]), g0.flash.cells[4100]);
  EXPECT_EQ(run_child(o, 1), std::string("Target: STM32G071/81\n..") + detail + "Error: verification failed\n");

  // Bytes past the image are not compared, whatever the flash holds there.
  g0.flash.cells[4100] = static_cast<uint8_t>(img[4100]);
  // The image ends at byte 4999, so this is the first cell beyond it, in a page that the image
  // covers in part.
  g0.flash.cells[5000] = 0x00;
  EXPECT_EQ(run_child(o, 0), "Target: STM32G071/81\n..");
}

// Fixes the order of the checks as well as their texts: with a wrong offset on a locked chip, the
// offset is reported. The lock shows up once the offset is acceptable.
TEST_F(stm32g0_test, RefusesWhatTheOptionChecksRefuse) {
  struct Case {
    int32_t offset;
    const char *rdp;
    std::string error;
  };
  const Case cases[] = {
      {1024, "0xAA", "Error: offset must be a multiple of 2048 for the selected target\n"},
      {1024, "0xBB", "Error: offset must be a multiple of 2048 for the selected target\n"},  // before the lock
      {-1, "0xBB", "Error: target is locked, unlock is necessary\n"},
  };
  for (const Case &c : cases) {
    attach({{"rdp", c.rdp}});
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.read = true;
    o.file_name = "unused.bin";
    EXPECT_EQ(run_child(o, 1), "Target: STM32G071/81\n" + c.error) << c.offset << " " << c.rdp;
  }
}

// The rows also pin down where a run stops. Lock comes after the flash actions, whose progress dot
// is printed first. Unlock comes before the check for a locked chip, which would otherwise report
// the lock. All three fuse commands, write and verify included, end at target_fuse_read().
TEST_F(stm32g0_test, UnsupportedOperationsStopTheRun) {
  std::string path = write_temp_file("g0.bin", flash_image(100));
  struct Case {
    const char *what;
    bool erase, program, verify, lock, unlock;
    const char *fuse_cmd;
    const char *rdp;
    std::string output;
  };
  const Case cases[] = {
      {"lock after the flash actions", true, true, true, true, false, nullptr, "0xAA",
       "Target: STM32G071/81\n.Error: target_lock() is not implemented yet\n"},
      {"unlock", true, false, false, false, true, nullptr, "0xAA",
       "Target: STM32G071/81\nError: target_unlock() is not implemented yet\n"},
      {"unlock of a locked chip", false, false, false, false, true, nullptr, "0xBB",
       "Target: STM32G071/81\nError: target_unlock() is not implemented yet\n"},
      {"fuse read", false, false, false, false, false, "r,:", "0xAA",
       "Target: STM32G071/81\nError: target_fuse_read() is not implemented yet\n"},
      {"fuse write", false, false, false, false, false, "w,1,1", "0xAA",
       "Target: STM32G071/81\nError: target_fuse_read() is not implemented yet\n"},
      {"fuse verify", false, false, false, false, false, "v,3:0,5", "0xAA",
       "Target: STM32G071/81\nError: target_fuse_read() is not implemented yet\n"},
  };
  for (const Case &c : cases) {
    attach({{"rdp", c.rdp}});
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.verify = c.verify;
    o.lock = c.lock;
    o.unlock = c.unlock;
    o.fuse_cmd = c.fuse_cmd;
    o.file_name = path.c_str();
    EXPECT_EQ(run_child(o, 1), c.output) << c.what;
  }
}

TEST_F(stm32g0_test, AControllerThatStaysLockedEndsTheRun) {
  attach();
  // The second option key reaches the chip wrong, which locks the option bytes until a reset.
  bool forwarding = false;
  // Sees the requests on their way to the probe. Returning nullopt leaves a request as it is;
  // returning an answer takes the place of the probe's own handling.
  probe_->intercept = [this, &forwarding](const bytes_t &request) -> std::optional<bytes_t> {
    const uint8_t key2[] = {0x7F, 0x6E, 0x5D, 0x4C};
    // The flag lets the altered request, sent from inside this function, pass without being
    // examined again. The test for an empty request must precede the look at its first byte.
    if (forwarding || request.empty() || request[0] != 0x05) return std::nullopt;
    bytes_t changed = request;
    auto it = std::search(changed.begin(), changed.end(), std::begin(key2), std::end(key2));
    if (it == changed.end()) return std::nullopt;
    *it = 0x7E;
    forwarding = true;
    bytes_t answer = probe_->process(changed);
    forwarding = false;
    return answer;
  };
  target_options_t o = no_actions();
  o.erase = true;
  EXPECT_EQ(run_child(o, 1),
            "Target: STM32G071/81\nError: Failed to unlock the flash for write operation. Try to power cycle the target.\n");
}

// The mass erase has to fail because of a single protected page, while the page erase must meet
// that very page, which is why the offset is 0x800. Both report bit 4 of FLASH_SR, the write
// protection error.
TEST_F(stm32g0_test, AnErrorBitInFlashSrEndsTheRun) {
  std::string path = write_temp_file("g0.bin", flash_image(3000));
  struct Case {
    const char *what;
    bool erase, program;
  };
  for (const Case &c : {Case{"mass erase", true, false}, Case{"page erase", false, true}}) {
    attach({{"wrp1a", "0x00010001"}});  // page 1 write-protected
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.offset = 0x800;
    o.file_name = path.c_str();
    EXPECT_EQ(run_child(o, 1), "Target: STM32G071/81\nError: flash operation failed. FLASH_SR = 0x00000010\n")
        << c.what;
  }
}

// The status shown, 0x00050000, has bits 16 and 18 set, BSY1 and CFGBSY. Programming meets its
// limit in the erase that precedes the first page, so the message names the page erase with its
// shorter limit of 5000 ms.
TEST_F(stm32g0_test, AStuckBusyBitEndsTheRunAtItsTimeLimit) {
  std::string path = write_temp_file("g0.bin", flash_image(3000));
  struct Case {
    bool erase, program;
    std::string error;
  };
  const Case cases[] = {
      {true, false, "Error: mass erase did not complete in 120000 ms (last status 0x00050000)\n"},
      {false, true, "Error: page erase did not complete in 5000 ms (last status 0x00050000)\n"},
  };
  for (const Case &c : cases) {
    attach({{"stuck_busy", "1"}});
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.file_name = path.c_str();
    EXPECT_EQ(run_child(o, 1), "Target: STM32G071/81\n" + c.error);
  }
}

// Reads the driver's table alone, so it needs no probe. The name is listed for two indices, and
// the null pointer after them marks the end of the list.
TEST(Stm32g0Driver, NamesAndHelp) {
  const target_ops_t *d = target_get_ops("stm32g0");
  EXPECT_STREQ(d->enumerate(0), "stm32g0");
  EXPECT_STREQ(d->enumerate(1), "stm32g0");
  EXPECT_EQ(d->enumerate(2), nullptr);
  EXPECT_STREQ(d->help,
               "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
               "    0 - OPTR (option register)\n"
               "    1 - PCROP1ASR (PCROP area A start address register)\n"
               "    2 - PCROP1AER (PCROP area A end address register)\n"
               "    3 - PCROP1BSR (PCROP area B start address register)\n"
               "    4 - PCROP1BER (PCROP area B end address register)\n"
               "    5 - WRP1AR (WRP area A address register)\n"
               "    6 - WRP1BR (WRP area B address register)\n"
               "    7 - SECR (security register)\n");
}

}  // namespace
