// The GD32F4xx driver on a bench probe with a virtual GD32F4xx, called in the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/gd32f4.h"
#include "console.h"
#include "run_program.h"
#include "target.h"
#include "temp_file.h"

namespace {

// Runs the GD32F4xx driver against a simulated chip and checks what it leaves behind: the FMC_CTL
// writes in order, the flash and option cells, and the console text with its exit status. Runs
// expected to succeed happen in this process, so the chip can be inspected afterwards, and
// deselect closes them. Runs expected to fail go through run_child, where ending the process does
// not end the test. Every driver run needs a chip attached first.
class gd32f4_test : public driver_test {
 protected:
  sim::gd32f4_chip &attach(const sim::chip_params &params = {}) { return attach_chip<sim::gd32f4_chip>("gd32f4", params); }

  static const target_ops_t *ops() { return target_get_ops("gd32f4xx"); }

  static std::string run_child(target_options_t o, int exit_code) {
    return driver_test::run_child(ops(), o, exit_code);
  }
};

TEST_F(gd32f4_test, ErasesTheSectorsOfTheImageByNumberThenProgramsInOnePass) {
  struct Case {
    int32_t offset;
    size_t image_size;
    std::vector<uint32_t> ctl;  // FMC_CTL writes after selection's 0
  };
  const Case cases[] = {
      {0x0, 300, {0x00000002, 0x00010002, 0x00000201, 0}},
      {0x3F00, 20480, {0x02, 0x10002, 0x0A, 0x1000A, 0x12, 0x10012, 0x201, 0}},
      {0x4000, 0, {}},  // an empty image: nothing erased, nothing written
      {0x100000, 100, {0x00000082, 0x00010082, 0x201, 0}},
      {0x2C0000, 0x40000, {0x7A, 0x1007A, 0x201, 0}},  // the last 256 KB sector, number 15
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    sim::gd32f4_chip &gd = attach({{"flash_kb", "3072"}, {"fill", "0"}});
    std::string img = flash_image(c.image_size);
    std::string path = write_temp_file("gd.bin", img);
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.program = true;
    o.file_name = path.c_str();
    run_driver_actions(ops(), o);
    std::vector<uint32_t> expected = {0};
    expected.insert(expected.end(), c.ctl.begin(), c.ctl.end());
    EXPECT_EQ(gd.ctl_log, expected);
    ops()->deselect();

    // The image, rounded up to 256 bytes with 0xFF, and nothing more.
    uint32_t start = static_cast<uint32_t>(c.offset);
    size_t written = (c.image_size + 255) / 256 * 256;
    for (size_t k = 0; k < written; k++)
      ASSERT_EQ(gd.flash.cells[start + k], k < img.size() ? static_cast<uint8_t>(img[k]) : 0xFF) << k;
    if (start + written < gd.flash.size()) {
      // Erased, not written; an empty image leaves even its sector as it was.
      EXPECT_EQ(gd.flash.cells[start + written], written ? 0xFF : 0x00);
    }
  }
}

TEST_F(gd32f4_test, EraseIsAMassEraseOfBothBanks) {
  sim::gd32f4_chip &gd = attach({{"flash_kb", "2048"}, {"fill", "0"}});
  target_options_t o = no_actions();
  o.erase = true;
  run_driver_actions(ops(), o);
  // 0x8004 selects the mass erase of both banks with bits 2 and 15; a second write adds bit 16 to
  // start them together.
  EXPECT_EQ(gd.ctl_log, (std::vector<uint32_t>{0, 0x00008004, 0x00018004, 0}));
  EXPECT_TRUE(gd.flash.is_erased(0, gd.flash.size()));
  ops()->deselect();
}

TEST_F(gd32f4_test, LockAndUnlockChangeOnlyTheProtectionByte) {
  struct Case {
    bool lock;
    const char *spc;
    uint8_t stored;
  };
  for (const Case &c : {Case{true, "0xAA", 0xFF}, Case{false, "0x5A", 0xAA}}) {
    sim::gd32f4_chip &gd = attach({{"spc", c.spc}});
    uint32_t before0 = gd.ob0.stored, before1 = gd.ob1.stored;
    target_options_t o = no_actions();
    o.lock = c.lock;
    o.unlock = !c.lock;
    run_driver_actions(ops(), o);
    ops()->deselect();
    EXPECT_EQ(gd.spc_stored(), c.stored);
    // The protection byte occupies bits 8 to 15, so the mask drops it and compares the rest of the
    // word.
    EXPECT_EQ(gd.ob0.stored & ~0xFF00u, before0 & ~0xFF00u);
    EXPECT_EQ(gd.ob1.stored, before1);
  }
}

TEST_F(gd32f4_test, RefusalsAtSelection) {
  std::string path = write_temp_file("gd.bin", flash_image(100));
  struct Case {
    const char *id, *spc;
    int32_t offset;
    bool unlock;
    std::string output;
  };
  const Case cases[] = {
      {"0x16080414", "0xAA", -1, false, "Error: unknown target device (DBG_ID = 0x16080414)\n"},
      {"0x16080413", "0xBB", 100, false, "Target: GD32F407VET6\nError: target is locked, unlock is necessary\n"},
      {"0x16080413", "0xBB", 100, true,
       "Target: GD32F407VET6\nError: offset must be a multiple of 256 for the selected target\n"},
  };
  // The last two cases share a protected chip and the bad offset 100. Without unlock the lock is
  // reported; with it the check goes on to the offset, which fixes the order of the two refusals.
  for (const Case &c : cases) {
    attach({{"id", c.id}, {"spc", c.spc}});
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.unlock = c.unlock;
    o.program = true;
    o.file_name = path.c_str();
    EXPECT_EQ(run_child(o, 1), c.output) << c.id << " " << c.spc;
  }
}

TEST_F(gd32f4_test, AWrongOptionKeyLeavesTheControllerLocked) {
  attach();
  // Flips the last bit of one key write on its way to the chip; the run has to end before any
  // erase starts.
  rewrite_once(0x4C5D6E7F, 0x4C5D6E7E);
  target_options_t o = no_actions();
  o.erase = true;
  EXPECT_EQ(run_child(o, 1), "Target: GD32F407VET6\n"
                             "Error: Failed to unlock the flash for write operation. Try to power cycle the target.\n");
}

TEST_F(gd32f4_test, AProgramWidthOtherThanTheWritesEndsTheRun) {
  attach();
  std::string path = write_temp_file("gd.bin", flash_image(1000));
  rewrite_once(0x00000201, 0x00000101);  // PSZ 16 bits, while the block writes are words
  target_options_t o = no_actions();
  o.program = true;
  o.file_name = path.c_str();
  // The dot and comma show that the erase went through; the failure comes at the first block,
  // before its own dot.
  EXPECT_EQ(run_child(o, 1), "Target: GD32F407VET6\n.,Error: flash operation failed. FMC_STAT = 0x000000c1\n");
}

TEST(Gd32f4xxDriver, Names) {
  const target_ops_t *d = target_get_ops("gd32f4xx");
  EXPECT_STREQ(d->enumerate(0), "gd32f4xx");
  EXPECT_EQ(d->enumerate(1), nullptr);
  uint8_t buf[4];
  EXPECT_EQ(d->fuse_read(2, buf), 0);
}

}  // namespace
