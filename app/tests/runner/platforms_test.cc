#include "runner/platforms.h"

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::runner {
namespace {

using Platforms = std::vector<std::string>;

TEST(ValidatePlatformsTest, AcceptsSitesAndAutoInFirstSeenOrder) {
  const struct {
    Platforms given;
    Platforms accepted;
    std::string label;
  } cases[] = {
      {{"auto"}, {"auto"}, "auto"},
      {{"auto", "auto"}, {"auto"}, "auto"},
      {{"xhs", "xhs"}, {"xhs"}, "xhs"},
      {{"xhs", "x"}, {"xhs", "x"}, "multi"},
      {{"web", "dy", "tiktok", "linkedin", "instagram", "web"}, {"web", "dy", "tiktok", "linkedin", "instagram"}, "multi"},
  };
  for (const auto& c : cases) {
    const Platforms accepted = validate_platforms(c.given);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(run_label(accepted), c.label);
  }
}

TEST(ValidatePlatformsTest, RefusesEmptyUnknownAndAutoWithOthers) {
  const struct {
    Platforms given;
    std::string error;
  } cases[] = {
      {{}, "select at least one platform"},
      {{"XHS"}, "unsupported platform: XHS"},
      {{""}, "unsupported platform: "},
      {{" xhs"}, "unsupported platform:  xhs"},
      {{"auto", "xhs"}, "auto cannot be combined with selected platforms"},
      {{"xhs", "auto"}, "auto cannot be combined with selected platforms"},
      // The unknown entry is reported before the rule about auto applies.
      {{"foo", "auto", "xhs"}, "unsupported platform: foo"},
      {{"auto", "x", "bar"}, "unsupported platform: bar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_of([&] { validate_platforms(c.given); }), c.error);
  }
}

}  // namespace
}  // namespace norva::runner
