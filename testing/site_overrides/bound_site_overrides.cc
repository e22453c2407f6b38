// Linked by the test executables whose tests run browser scripts or local
// overrides on the bundled sites without binding the sites' tools: they run
// with the overrides Xiaohongshu and Douyin bind at start-up (the page domain,
// the tool contracts and their sentence).
#include <gtest/gtest.h>

#include "sites/dy/overrides.h"
#include "sites/xhs/overrides.h"

namespace {

class BoundSiteOverrides : public ::testing::Environment {
 public:
  void SetUp() override {
    norva::sites::xhs::bind_xhs_overrides();
    norva::sites::dy::bind_douyin_overrides();
  }
};

[[maybe_unused]] ::testing::Environment* const kBoundSiteOverrides =
    ::testing::AddGlobalTestEnvironment(new BoundSiteOverrides);

}  // namespace
