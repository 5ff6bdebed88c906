// The PY32F0 driver on a bench probe with a virtual PY32F002A/B, called in the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/py32f0.h"
#include "temp_file.h"

namespace {

// Exercises the PY32F0 driver on a simulated chip: identification, page programming, option bytes,
// unlocking and the ways a flash operation can fail. Console text and exit status come from a
// child process, whose changes to the chip stay there. Where the chip's state matters too, the
// same options are therefore run again in this process and the cells, registers or option words
// are read. Stored option words and those in force are kept apart, because programming changes the
// first and only a reload the second.
const target_ops_t *ops() { return target_get_ops("py32f0"); }

constexpr const char *PY32A = "Target: PY32F002Axx5\n";
constexpr const char *WARNING = "Warning: the new option bytes take effect at the next power-on or option reload\n";

class py32f0_test : public driver_test {
 protected:
  sim::py32f0 &attach(const sim::chip_params &params = {}) { return attach_chip<sim::py32f0>("py32f0", params); }
  static std::string run(target_options_t o, int exit_code) { return run_child(ops(), o, exit_code); }
};

TEST_F(py32f0_test, IdentifiesThePartByTheWholeIdcode) {
  struct Case {
    const char *idcode;
    std::string output;
    int exit_code;
  };
  const Case cases[] = {
      {"0x60001000", "Target: PY32F002Axx5\n", 0},
      {"0x20220064", "Target: PY32F002Bxx5\n", 0},
      {"0x60001001", "Error: unknown target device (DBG_IDCODE = 0x60001001)\n", 1},
  };
  // 0x60001001 differs from a known code in its lowest bit alone, so a comparison that masked off
  // low bits would wrongly accept it.
  for (const Case &c : cases) {
    attach({{"idcode", c.idcode}});
    EXPECT_EQ(run(no_actions(), c.exit_code), c.output);
  }
  // The flash size comes from the table: the whole of a PY32F002B's 24 KB is read.
  attach({{"idcode", "0x20220064"}});
  std::string path = write_temp_file("py_read.bin", "");
  target_options_t o = no_actions();
  o.read = true;
  o.file_name = path.c_str();
  // Six dots for 24 KB make one dot for each 4096 bytes read.
  EXPECT_EQ(run(o, 0), "Target: PY32F002Bxx5\n......");
  EXPECT_EQ(read_file(path).size(), 24u * 1024);
}

TEST_F(py32f0_test, Programs128BytePagesAndLeavesOtherPagesAlone) {
  constexpr uint32_t SIZE = 20 * 1024;
  struct Case {
    int32_t offset;
    size_t image_size;
    uint32_t written;
  };
  // Sizes round up to whole 128-byte pages: 130 bytes take two pages, 256 bytes, and 4097 take 33.
  // The empty image must change nothing, and the last case fills the final page up to the end of
  // the flash. Offset -1 means none was given, and programming starts at 0.
  const Case cases[] = {
      {-1, 0, 0}, {-1, 130, 256}, {0x180, 128, 128}, {0x1000, 4097, 4096 + 128}, {SIZE - 128, 128, 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", image " << c.image_size);
    sim::py32f0 &py = attach();
    // With zeros everywhere, a page erased by mistake would show up as 0xFF.
    py.flash.cells.assign(SIZE, 0x00);
    std::string img = flash_image(c.image_size);
    std::string path = write_temp_file("py.bin", img);
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.program = o.verify = true;
    o.file_name = path.c_str();
    run_driver_actions(ops(), o);
    // Read before deselect, so it is the programming itself that must leave no mode bit set.
    EXPECT_EQ(py.flash_cr(), 0u);
    ops()->deselect();
    uint32_t start = c.offset < 0 ? 0 : static_cast<uint32_t>(c.offset);
    for (uint32_t i = 0; i < SIZE; i++) {
      uint8_t expected = 0x00;
      if (i >= start && i < start + c.written) expected = i - start < img.size() ? static_cast<uint8_t>(img[i - start]) : 0xFF;
      ASSERT_EQ(py.flash.cells[i], expected) << "at " << i;
    }
  }

  attach();
  target_options_t o = no_actions();
  o.offset = 64;
  o.read = true;
  // Selection refuses the offset before the read starts, so this file is not created.
  o.file_name = "unused.bin";
  EXPECT_EQ(run(o, 1), std::string(PY32A) + "Error: offset must be a multiple of 128 for the selected target\n");
}

// The 128-byte page is 32 words. Bit 19 of the control register has to be set after the 31st word
// and before the 32nd, because the next write into the page then starts the programming; set
// earlier, it would start with the page only partly filled.
TEST_F(py32f0_test, APageIsErasedThenFilledAndStartedByItsLastWord) {
  sim::py32f0 &py = attach();
  std::string path = write_temp_file("py.bin", flash_image(128));
  target_options_t o = no_actions();
  o.program = true;
  o.file_name = path.c_str();
  run_driver_actions(ops(), o);
  // PER (the write into the page starts the erase), PG for 31 words, PG with PGSTRT for the last.
  EXPECT_EQ(py.cr_log, (std::vector<uint32_t>{0x0, 0x2, 0x1, 0x80001, 0x0}));
  ops()->deselect();
}

TEST_F(py32f0_test, LockUnlockAndFusesProgramTheOptionWords) {
  struct Case {
    const char *what;
    bool lock, unlock;
    const char *fuse_cmd;
    size_t section;
    uint32_t stored;  // the low 16 bits of the stored word afterwards
  };
  // Only the low half of a word counts. From 0x12AA, lock replaces the low byte with 0xEE and
  // keeps 0x12, while setting bit 0 gives 0x12AB. For WRPR, 0xABCDFFFE ends up as 0xFFFE.
  const Case cases[] = {
      {"lock", true, false, nullptr, sim::py32f0::OPTR, 0x12EE},
      {"unlock", false, true, nullptr, sim::py32f0::OPTR, 0x12AA},
      {"a bit of OPTR", false, false, "w0,0,1", sim::py32f0::OPTR, 0x12AB},
      {"WRPR", false, false, "w3,31:0,0xABCDFFFE", sim::py32f0::WRPR, 0xFFFE},
      {"two writes, one warning", false, false, "w1,0,1;w2,15:0,0x1234", sim::py32f0::BTCR, 0x1234},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::py32f0 &py = attach();
    py.set_factory_option(sim::py32f0::OPTR, 0xFFFF12AA);  // upper bits are not carried over
    target_options_t o = no_actions();
    o.lock = c.lock;
    o.unlock = c.unlock;
    o.fuse_cmd = c.fuse_cmd;
    std::string out = run(o, 0);
    // Equal first and last positions mean the warning is not repeated, but they are also equal
    // when it is absent; the next check rules that out.
    EXPECT_EQ(out.find(WARNING), out.rfind(WARNING));
    EXPECT_NE(out.find(WARNING), std::string::npos);
    // The child's option writes are lost with it, so the actions are repeated here to make the
    // stored words visible.
    run_driver_actions(ops(), o);
    ops()->deselect();
    EXPECT_EQ(py.options.stored[c.section], c.stored);
    EXPECT_EQ(py.options.in_force[c.section], py.option_reg(c.section)) << "in force only at a reload";
  }

  attach();
  target_options_t o = no_actions();
  o.fuse_cmd = "r4,:";
  EXPECT_EQ(run(o, 1), std::string(PY32A) + "Error: requested section (4) does not exist on the target\n");
}

// A locked chip: with a later flash action in the run the unlock loads the options (which
// resets the chip) and brings it back under the debugger; without one it says when the change
// comes into force.
TEST_F(py32f0_test, UnlockReloadsTheOptionsWhenTheRunGoesOnToTheFlash) {
  std::string img = flash_image(300);
  std::string path = write_temp_file("py.bin", img);

  sim::py32f0 &py = attach({{"rdp", "0xEE"}});
  py.flash.cells.assign(py.flash.size(), 0x00);
  target_options_t o = no_actions();
  EXPECT_EQ(run(o, 1), std::string(PY32A) + "Error: target is locked, unlock is necessary\n");
  o.unlock = o.erase = o.program = o.verify = true;
  o.file_name = path.c_str();
  // One dot is for programming and one for verifying. The power-on warning must not appear, since
  // the options were already loaded during the run.
  EXPECT_EQ(run(o, 0), std::string(PY32A) + "..");
  run_driver_actions(ops(), o);
  EXPECT_FALSE(py.read_protected());
  // Loading the options resets the chip, so a halted core shows that the debugger took control
  // again before the flash work.
  EXPECT_TRUE(py.core.halted());
  ops()->deselect();
  EXPECT_EQ(std::string(py.flash.cells.begin(), py.flash.cells.begin() + 300), img);
  EXPECT_TRUE(py.flash.is_erased(384, py.flash.size() - 384));  // the regression erased the rest

  sim::py32f0 &alone = attach({{"rdp", "0xEE"}});
  o = no_actions();
  o.unlock = true;
  EXPECT_EQ(run(o, 0), std::string(PY32A) + WARNING);
  run_driver_actions(ops(), o);
  ops()->deselect();
  // Even after deselect the old protection applies, although the stored byte is already 0xAA:
  // ending the session does not reload the options.
  EXPECT_TRUE(alone.read_protected());
  EXPECT_EQ(alone.options.stored[0] & 0xFF, 0xAAu);
}

// The reload's write resets the chip: its check failing is that reset. A failure of the write
// itself, or one after the link is up again, still ends the run.
TEST_F(py32f0_test, OnlyTheReloadsOwnResetIsTakenAsNoFailure) {
  std::string path = write_temp_file("py.bin", flash_image(300));
  // DRW <- OBL_LAUNCH (to FLASH_CR); DRW <- the first flash key, sent again after reconnecting
  const uint8_t obl[] = {0x0D, 0x00, 0x00, 0x00, 0x08};
  const uint8_t key1[] = {0x0D, 0x23, 0x01, 0x67, 0x45};
  struct Case {
    const char *what;
    bool fail_obl_write;
    std::string error;
  };
  const Case cases[] = {
      // CSW, TAR and the write: the probe's wait before it left CSW without address increment.
      {"the write refused", true, "Error: invalid response during transfer (count = 2/3, status = 4)\n"},
      {"a failure after reconnecting", false, "Error: invalid response during transfer (count = 0/10, status = 4)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    attach({{"rdp", "0xEE"}});
    auto reloaded = std::make_shared<bool>(false);
    probe_->intercept = [this, reloaded, &c, &obl, &key1](const bytes_t &request) -> std::optional<bytes_t> {
      if (request.empty() || request[0] != 0x05) return std::nullopt;
      auto holds = [&request](const auto &bytes) {
        return std::search(request.begin(), request.end(), std::begin(bytes), std::end(bytes)) != request.end();
      };
      if (!*reloaded && holds(obl)) {
        *reloaded = true;
        // The write is the last transfer of its packet: all before it acknowledged, it FAULT.
        if (c.fail_obl_write) return bytes_t{0x05, static_cast<uint8_t>(request[2] - 1), 4};
      } else if (*reloaded && !c.fail_obl_write && holds(key1)) {
        return bytes_t{0x05, 0, 4};
      }
      return std::nullopt;
    };
    target_options_t o = no_actions();
    o.unlock = o.program = true;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 1), PY32A + c.error);
  }
}

TEST_F(py32f0_test, AnErrorBitOrAStuckBusyBitEndsTheRun) {
  std::string path = write_temp_file("py.bin", flash_image(200));
  struct Case {
    sim::chip_params params;
    bool erase, program, lock;
    std::string error;
  };
  const Case cases[] = {
      {{{"wrpr", "0xFFFE"}}, true, false, false, "Error: flash operation failed. FLASH_SR = 0x00000010\n"},
      {{{"wrpr", "0xFFFE"}}, false, true, false, "Error: flash operation failed. FLASH_SR = 0x00000010\n"},
      // The option page fails its check: OPTVERR, nothing stored.
      {{{"option_program_fails", "1"}}, false, false, true, "Error: flash operation failed. FLASH_SR = 0x00008000\n"},
      {{{"stuck_busy", "1"}}, true, false, false,
       "Error: mass erase did not complete in 120000 ms (last status 0x00010000)\n"},
      {{{"stuck_busy", "1"}}, false, true, false,
       "Error: page erase did not complete in 5000 ms (last status 0x00010000)\n"},
      {{{"stuck_busy", "1"}}, false, false, true,
       "Error: option programming did not complete in 120000 ms (last status 0x00010000)\n"},
  };
  for (const Case &c : cases) {
    attach(c.params);
    target_options_t o = no_actions();
    o.erase = c.erase;
    o.program = c.program;
    o.lock = c.lock;
    o.file_name = path.c_str();
    EXPECT_EQ(run(o, 1), PY32A + c.error);
  }
}

TEST(Py32f0Driver, NamesAndHelp) {
  EXPECT_STREQ(ops()->enumerate(0), "py32f0");
  // The same name comes back for two indexes, so a caller that walks the list until null sees it
  // twice.
  EXPECT_STREQ(ops()->enumerate(1), "py32f0");
  EXPECT_EQ(ops()->enumerate(2), nullptr);
  EXPECT_STREQ(ops()->help,
               "Fuses:\n  The option bytes are represented by the following sections (32-bits each):\n"
               "    0 - OPTR (User Options)\n"
               "    1 - SDKR (Software Design Kit Protection)\n"
               "    2 - BTCR (Boot Control, only for PY32F002B)\n"
               "    3 - WRPR (Write Protection)\n");
}

}  // namespace
