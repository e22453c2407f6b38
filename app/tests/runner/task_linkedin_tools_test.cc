#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/task_prompt.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/site_definitions.h"
#include "testing/error_text.h"

namespace norva::runner {
namespace {

// The site list of a task: every site for "auto", else the selection.
std::vector<std::string> task_sites(const std::vector<std::string>& selection) {
  if (selection != std::vector<std::string>{"auto"}) return selection;
  std::vector<std::string> all;
  for (const sites::SiteDefinition* site : sites::site_definitions()) all.emplace_back(site->id);
  return all;
}

std::vector<std::string> login_waits(const std::vector<std::string>& selection) {
  const bool automatic = selection == std::vector<std::string>{"auto"};
  std::vector<std::string> names;
  for (const auto& tool : task_login_wait_tools(nullptr, task_sites(selection), automatic, {})) {
    names.push_back(tool->name());
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Kept first: run by hand, the tests of this file share one process, and the
// binding below lasts for the rest of it.
TEST(TaskLinkedInToolsTest, WithoutTheModuleAutoLeavesLinkedInOutAndANamedTaskFails) {
  EXPECT_FALSE(has(login_waits({"auto"}), "wait_for_linkedin_login"));
  EXPECT_EQ(testing::error_of([] { login_waits({"linkedin"}); }),
            "the agent tools of site linkedin are not available in this build");
  EXPECT_EQ(testing::error_of([] { login_waits({"web", "linkedin"}); }),
            "the agent tools of site linkedin are not available in this build");
  EXPECT_TRUE(login_waits({"web"}).empty());
}

TEST(TaskLinkedInToolsTest, WithTheModuleATaskTakingLinkedInGetsItsLoginWaitOnce) {
  sites::linkedin::bind_linkedin_site();
  EXPECT_TRUE(sites::site_agent_tools_bound("linkedin"));
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"linkedin"}, std::vector<std::string>{"auto"},
        std::vector<std::string>{"xhs", "linkedin", "web"}}) {
    const auto names = login_waits(selection);
    EXPECT_EQ(std::count(names.begin(), names.end(), "wait_for_linkedin_login"), 1) << selection.size();
  }
  EXPECT_FALSE(has(login_waits({"xhs", "web"}), "wait_for_linkedin_login"));
  // The site's agent tools are the login wait alone.
  const auto agent_tools = (*sites::site_definition("linkedin")->build_agent_tools)(nullptr, {}, {}, {});
  ASSERT_EQ(agent_tools.size(), 1u);
  EXPECT_EQ(agent_tools[0]->name(), "wait_for_linkedin_login");
}

}  // namespace
}  // namespace norva::runner
