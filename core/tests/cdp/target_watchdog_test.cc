#include "cdp/target_watchdog.h"

#include <gtest/gtest.h>

namespace norva::cdp {
namespace {

TEST(VanishedPagesTest, OnlyPagesMissingNowAndNotClosedByUs) {
  const std::vector<TargetInfo> before = {
      {"A", "page", "", ""}, {"B", "page", "", ""}, {"W", "service_worker", "", ""}, {"C", "page", "", ""}};
  const std::vector<TargetInfo> now = {{"B", "page", "", ""}};
  EXPECT_EQ(vanished_pages(before, now, {}), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(vanished_pages(before, now, {"A"}), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(vanished_pages({}, now, {}).empty());
  EXPECT_TRUE(vanished_pages(now, now, {}).empty());
}

}  // namespace
}  // namespace norva::cdp
