// The M480 driver on a bench probe with a virtual M480, called in the order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/m480.h"
#include "console.h"
#include "run_program.h"
#include "target.h"
#include "temp_file.h"

namespace {

using cmd = sim::m480_chip::isp_command;

// Checks the M480 driver mainly by the ISP commands the simulated chip records, each a command
// code with an address, and by the flash and configuration words left afterwards. Every recorded
// run starts with the CONFIG0 read made at selection, so the expected logs begin with this entry.
// Refusals are checked by console text and exit status in a child process, while runs whose chip
// is inspected happen here and finish with deselect.
const cmd SELECT_READ = {0x00, 0x00300000};  // selection reads CONFIG0

class m480_test : public driver_test {
 protected:
  sim::m480_chip &attach(const sim::chip_params &params = {}) { return attach_chip<sim::m480_chip>("m480", params); }

  static const target_ops_t *ops() { return target_get_ops("m480"); }

  static std::string run_child(target_options_t o, int exit_code) {
    return driver_test::run_child(ops(), o, exit_code);
  }
};

TEST_F(m480_test, ProgramErasesThePagesThenWritesThemEightBytesAStep) {
  sim::m480_chip &m = attach({{"fill", "0"}});
  std::string img = flash_image(4097);
  std::string path = write_temp_file("m480.bin", img);
  target_options_t o = no_actions();
  o.offset = 0x1000;
  o.program = o.verify = true;
  o.file_name = path.c_str();
  run_driver_actions(ops(), o);
  ops()->deselect();

  // 4097 bytes from 0x1000 spill one byte into the page at 0x2000, so two pages are erased, both
  // before the first write.
  std::vector<cmd> expected = {SELECT_READ, {0x22, 0x1000}, {0x22, 0x2000}};
  // Both pages are written to their end, 1024 steps of 8 bytes. Nothing follows in the log, so
  // verification must not issue ISP commands.
  for (uint32_t a = 0x1000; a < 0x3000; a += 8) expected.push_back({0x61, a});
  EXPECT_EQ(m.command_log, expected);
  for (uint32_t a = 0; a < 0x4000; a++) {
    uint8_t want = a < 0x1000 || a >= 0x3000 ? 0x00 : a - 0x1000 < img.size() ? static_cast<uint8_t>(img[a - 0x1000]) : 0xFF;
    ASSERT_EQ(m.flash.cells[a], want) << a;
  }
}

TEST_F(m480_test, AnEmptyImageErasesAndWritesNothing) {
  sim::m480_chip &m = attach();
  std::string path = write_temp_file("m480.bin", "");
  target_options_t o = no_actions();
  o.program = true;
  o.file_name = path.c_str();
  EXPECT_EQ(run_child(o, 0), "Target: M484SIDAE\nWarning: the image is empty; nothing to program\n,");
  run_driver_actions(ops(), o);
  EXPECT_EQ(m.command_log, std::vector<cmd>{SELECT_READ});
  ops()->deselect();
}

TEST_F(m480_test, EraseIsOneBankEraseForEachHalf) {
  sim::m480_chip &m = attach({{"fill", "0"}});
  target_options_t o = no_actions();
  o.erase = true;
  run_driver_actions(ops(), o);
  EXPECT_EQ(m.command_log, (std::vector<cmd>{SELECT_READ, {0x23, 0x0}, {0x23, 0x40000}}));
  EXPECT_TRUE(m.flash.is_erased(0, m.flash.size()));
  ops()->deselect();
}

TEST_F(m480_test, FuseWriteRewritesTheWholeConfigurationPage) {
  sim::m480_chip &m = attach({{"config0", "0xFFFFF7FF"}, {"config1", "0x11111111"}});
  target_options_t o = no_actions();
  o.fuse_cmd = "w0,1,0";
  run_driver_actions(ops(), o);
  // The check of permanent settings at selection, then the fuse layer, read the section.
  std::vector<cmd> expected = {SELECT_READ, {0x00, 0x300000}, {0x00, 0x300000}};
  for (uint32_t a = 0x300000; a < 0x300010; a += 4) expected.push_back({0x00, a});
  expected.push_back({0x22, 0x300000});
  for (uint32_t a = 0x300000; a < 0x300010; a += 4) expected.push_back({0x21, a});
  EXPECT_EQ(m.command_log, expected);
  EXPECT_EQ(m.config_word(0), 0xFFFFFFFDu);  // bit 1 cleared, bit 11 set
  EXPECT_EQ(m.config_word(1), 0x11111111u);
  EXPECT_FALSE(m.secured());
  ops()->deselect();
  EXPECT_TRUE(m.secured());  // from the reset on
}

TEST_F(m480_test, ARefusedCommandEndsTheRun) {
  std::string path = write_temp_file("m480.bin", flash_image(5000));
  struct Case {
    const char *what;
    bool lock;
    const char *fuse_cmd;
    uint32_t from, to;  // a write of the driver's, changed on its way
    std::string output;
  };
  const Case cases[] = {
      // Without configuration update rights the word program is refused.
      {"lock", true, nullptr, 0x51, 0x41, "Target: M484SIDAE\nError: flash error while executing command 0x21\n"},
      {"fuse write", false, "w1,0,0", 0x51, 0x41, "Target: M484SIDAE\n  writing value 0x0 to bit 0 in section 1: Error: flash error while executing command 0x22\n"},
      // An unknown command code in place of the multi-word program: every step fails.
      {"program", false, nullptr, 0x61, 0x62, "Target: M484SIDAE\n.,.Error: flash error\n"},
  };
  // The first two cases lose the same right but stop at different commands: the lock at the word
  // program 0x21, the fuse write already at the page erase 0x22 that comes before its programming.
  for (const Case &c : cases) {
    attach();
    rewrite_once(c.from, c.to);
    target_options_t o = no_actions();
    o.lock = c.lock;
    o.fuse_cmd = c.fuse_cmd;
    // Only the third case programs; in the others a flash write would blur which command was
    // refused.
    o.program = !c.lock && !c.fuse_cmd;
    o.file_name = path.c_str();
    EXPECT_EQ(run_child(o, 1), c.output) << c.what;
  }
}

TEST_F(m480_test, RefusalsAtSelection) {
  struct Case {
    const char *pdid, *config0;
    int32_t offset;
    bool unlock;
    std::string output;
  };
  const Case cases[] = {
      {"0x00D48411", "0xFFFFFFFF", -1, false, "Error: unknown target device (SYS_PDID = 0x00d48411)\n"},
      {"0x00D48410", "0xFFFFFFFD", -1, false, "Target: M484SIDAE\nError: target is locked, unlock is necessary\n"},
      {"0x00D48410", "0xFFFFFFFD", 0x800, false,
       "Target: M484SIDAE\nError: offset must be a multiple of 4096 for the selected target\n"},
      {"0x00D48410", "0xFFFFFFFD", -1, true, "Target: M484SIDAE\n"},
  };
  // CONFIG0 0xFFFFFFFD has bit 1 clear, which means locked. With offset 0x800 on such a chip the
  // offset error is the one reported, so the offset is checked before the lock. With unlock set
  // the same chip passes selection.
  for (const Case &c : cases) {
    attach({{"pdid", c.pdid}, {"config0", c.config0}});
    target_options_t o = no_actions();
    o.offset = c.offset;
    o.unlock = c.unlock;
    EXPECT_EQ(run_child(o, c.unlock ? 0 : 1), c.output) << c.pdid << " " << c.config0;
  }
}

TEST(M480Driver, Names) {
  const target_ops_t *d = target_get_ops("m480");
  EXPECT_STREQ(d->enumerate(0), "m480");
  EXPECT_EQ(d->enumerate(1), nullptr);
  uint8_t buf[4];
  // Section 4 yields a length of 0, and no chip has to be attached for that answer.
  EXPECT_EQ(d->fuse_read(4, buf), 0);
}

}  // namespace
