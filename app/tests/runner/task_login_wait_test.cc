#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sites/site_definitions.h"
#include "sites/tiktok/tools/site.h"

namespace norva::runner {
namespace {

// The site list of a task: every site for "auto", else the selection.
std::vector<std::string> login_wait_task_sites(const std::vector<std::string>& selection) {
  if (selection != std::vector<std::string>{"auto"}) return selection;
  std::vector<std::string> all;
  for (const sites::SiteDefinition* site : sites::site_definitions()) all.emplace_back(site->id);
  return all;
}

long login_wait_count(const std::vector<std::string>& selection, const std::string& tool) {
  const auto tools = sites::site_login_wait_tools(nullptr, login_wait_task_sites(selection), {});
  return std::count_if(tools.begin(), tools.end(), [&](const auto& t) { return t->name() == tool; });
}

// Kept first: run by hand, the tests of this file share one process, and the
// binding below lasts for the rest of it.
TEST(TaskLoginWaitTest, WithoutTheTikTokModuleNoTaskGetsItsLoginWait) {
  EXPECT_EQ(login_wait_count({"auto"}, "wait_for_tiktok_login"), 0);
  EXPECT_EQ(login_wait_count({"tiktok"}, "wait_for_tiktok_login"), 0);
}

TEST(TaskLoginWaitTest, WithTheTikTokModuleATaskTakingTikTokGetsItsLoginWaitOnce) {
  sites::tiktok::bind_tiktok_site();
  EXPECT_EQ(login_wait_count({"tiktok"}, "wait_for_tiktok_login"), 1);
  EXPECT_EQ(login_wait_count({"auto"}, "wait_for_tiktok_login"), 1);
  EXPECT_EQ(login_wait_count({"xhs", "tiktok", "web"}, "wait_for_tiktok_login"), 1);
  EXPECT_EQ(login_wait_count({"xhs", "web"}, "wait_for_tiktok_login"), 0);
}

}  // namespace
}  // namespace norva::runner
