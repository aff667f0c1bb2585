#include <gtest/gtest.h>

#include "support/helper_child.hpp"

int main(int argc, char** argv) {
  if (int status = zurno::testing::run_helper_if_asked(argc, argv); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
