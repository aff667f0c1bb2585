#include <gtest/gtest.h>

#include "runtime/blocking_pool.hpp"
#include "support/helper_child.hpp"

int main(int argc, char** argv) {
  if (int status = zurno::testing::run_helper_if_asked(argc, argv); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  zurno::rt::shutdown_blocking_pool();  // jobs the tests left running end before the statics they read
  return status;
}
