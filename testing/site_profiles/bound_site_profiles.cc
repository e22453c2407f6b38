// Linked by the test executables whose tests pace, throttle or tell apart the
// bundled sites: they run with the site profiles the application binds at
// start-up (each site's speed class, throttled tools and hosts).
#include <gtest/gtest.h>

#include "sites/site_definitions.h"

namespace {

class BoundSiteProfiles : public ::testing::Environment {
 public:
  void SetUp() override { norva::sites::bind_runtime_site_profiles(); }
};

[[maybe_unused]] ::testing::Environment* const kBoundSiteProfiles =
    ::testing::AddGlobalTestEnvironment(new BoundSiteProfiles);

}  // namespace
