// The RP2040 driver on a bench probe with a virtual RP2040, called in the order of a run: the
// chip it leaves behind at selection and deselection, and the flash commands it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_fixture.h"
#include "chips/rp2040.h"
#include "target.h"
#include "temp_file.h"

namespace {

class rp2040_driver_test : public bench_test {
 protected:
  sim::rp2040 &attach(const sim::chip_params &params = {}) {
    probe_with_chip opened = open_probe_with_chip("rp2040", params);
    return dynamic_cast<sim::rp2040 &>(opened.chip);
  }
  static const target_ops_t *ops() { return target_get_ops("rp2040"); }
};

TEST_F(rp2040_driver_test, SelectHaltsCoreZeroAtItsResetVectorAndDeselectLetsItRun) {
  sim::rp2040 &chip = attach();
  ASSERT_TRUE(chip.flash.continuous);
  target_options_t o = no_actions();
  ops()->select(&o);
  EXPECT_TRUE(chip.core.halted());
  EXPECT_EQ(chip.core.demcr(), 1u);
  EXPECT_FALSE(chip.held_in_rescue());
  EXPECT_FALSE(chip.flash.continuous);  // brought out of the boot stage's read mode
  // Chip select is back high after every command: no transaction is left open.
  EXPECT_EQ(chip.io_ctrl[sim::rp2040::PIN_SS], 0x300u);
  ops()->deselect();
  EXPECT_EQ(chip.core.demcr(), 0u);
}

TEST_F(rp2040_driver_test, ProgramErasesEachSectorOnceBeforeItsFirstPage) {
  sim::rp2040 &chip = attach();
  std::string image(4096 + 512, '\x42');
  std::string path = write_temp_file("rp2040.bin", image);
  target_options_t o = no_actions();
  o.program = true;
  o.file_name = path.c_str();
  o.offset = 0x2000;
  run_driver_actions(ops(), o);
  ops()->deselect();
  unlink(path.c_str());

  // Per sector: write enable, sector erase; per page: write enable, page program. The status
  // polls and the set-up's byte strings are no commands the flash executes.
  std::vector<uint8_t> expected;
  for (int page = 0; page < 18; page++) {
    if (page % 16 == 0) expected.insert(expected.end(), {0x06, 0x20});
    expected.insert(expected.end(), {0x06, 0x02});
  }
  EXPECT_EQ(chip.flash.executed, expected);
  EXPECT_EQ(chip.flash.cells.cells[0x2000], 0x42);
  EXPECT_EQ(chip.flash.cells.cells[0x2000 + 4096 + 511], 0x42);
  EXPECT_EQ(chip.flash.cells.cells[0x2000 + 4096 + 512], 0xFF);
}

}  // namespace
