// The main function of every test executable: the test process first moves
// into a network namespace of its own (testing/private_network.h), then runs
// its tests with the system's own PATH: the tools a developer's or a CI
// image's PATH names beside it (a pyenv of eight Pythons, a cargo) would be
// shown to every sandboxed command and searched whole by each test process
// that runs one, which tests nothing of the test's. Tests that need other
// PATH folders set them themselves.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/private_network.h"

int main(int argc, char** argv) {
  if (const std::string shared = norva::testing::enter_private_network(); !shared.empty()) {
    std::fprintf(stderr, "the tests share the machine's network namespace (%s)\n", shared.c_str());
  }
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
