// The test programs' entry on Windows: GoogleTest's own, without the line gtest_main prints,
// since a test's child (run_program_windows.h) is this program again and its standard output
// is the child's answer.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
