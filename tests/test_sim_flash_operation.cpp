// The chip models' timed flash operation: busy until virtual time has passed its end, then its
// effect; the stuck fault; and the two ways a reset meets it.
#include <gtest/gtest.h>

#include "flash_operation.h"
#include "sim_time.h"

namespace {

TEST(SimFlashOperation, TakesItsEffectOnlyOnceItsTimeHasPassed) {
  sim::reset_time();
  sim::flash_operation op(sim::chip_params{});
  int effects = 0;
  op.start(100, [&] { effects++; });
  EXPECT_TRUE(op.busy());
  sim::advance_us(99);
  EXPECT_TRUE(op.busy());
  EXPECT_EQ(effects, 0);
  sim::advance_us(1);
  EXPECT_FALSE(op.busy());
  EXPECT_EQ(effects, 1);
  EXPECT_FALSE(op.busy());
  EXPECT_EQ(effects, 1);

  op.start(0, [&] { effects++; });  // no duration: at once
  EXPECT_EQ(effects, 2);
  EXPECT_FALSE(op.pending());
}

TEST(SimFlashOperation, ResetRunsItToItsEndOrAbandonsIt) {
  sim::reset_time();
  sim::flash_operation op(sim::chip_params{});
  int effects = 0;
  op.start(6000, [&] { effects++; });
  op.run_to_end();
  EXPECT_EQ(sim::now_us(), 6000u);
  EXPECT_EQ(effects, 1);
  EXPECT_FALSE(op.pending());

  op.start(6000, [&] { effects++; });
  op.abandon();
  sim::advance_us(10000);
  EXPECT_FALSE(op.busy());
  EXPECT_EQ(effects, 1);
}

TEST(SimFlashOperation, AStuckControllerNeverFinishes) {
  sim::reset_time();
  sim::flash_operation op(sim::chip_params{{"stuck_busy", "1"}});
  int effects = 0;
  op.start(0, [&] { effects++; });
  op.run_to_end();
  sim::advance_us(1000000000);
  EXPECT_TRUE(op.busy());
  EXPECT_EQ(effects, 0);
  EXPECT_EQ(sim::now_us(), 1000000000u);  // a reset lets no time pass for it
}

}  // namespace
