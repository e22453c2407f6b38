// The main function of every test executable: the test process first moves
// into a network namespace of its own (testing/private_network.h), then runs
// its tests.
#include <cstdio>

#include <gtest/gtest.h>

#include "testing/private_network.h"

int main(int argc, char** argv) {
  if (const std::string shared = norva::testing::enter_private_network(); !shared.empty()) {
    std::fprintf(stderr, "the tests share the machine's network namespace (%s)\n", shared.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
