// The unit tests' entry: HOME points at a fresh temporary folder for the whole run, so no test can
// reach the real ~/.korrin even where it forgets its own ScopedHome.
#include <gtest/gtest.h>

#include "support/test_util.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testutil::ScopedHome home;
  return RUN_ALL_TESTS();
}
