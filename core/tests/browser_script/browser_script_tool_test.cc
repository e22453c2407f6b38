#include "sites/browser_script/browser_script_tool.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::sites::browser_script {
namespace {

using nlohmann::json;

class NamedTool : public agent::AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  json input_schema() const override { return json::object(); }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(json, const agent::ToolContext&) override { return agent::ToolResult::text(""); }

 private:
  std::string name_;
};

std::vector<std::shared_ptr<agent::AgentTool>> named_tools(std::initializer_list<const char*> names) {
  std::vector<std::shared_ptr<agent::AgentTool>> tools;
  for (const char* name : names) tools.push_back(std::make_shared<NamedTool>(name));
  return tools;
}

std::vector<std::string> drain(std::string_view site, const std::vector<std::shared_ptr<agent::AgentTool>>& tools) {
  std::span<const std::shared_ptr<agent::AgentTool>> remaining(tools);
  std::vector<std::string> names;
  while (auto name = next_rate_limited_tool_name(site, remaining)) names.push_back(*name);
  EXPECT_TRUE(remaining.empty());
  return names;
}

const auto kSiteTools = {"get_notes", "search", "wait_for_rate_limit", "album", "author_scan", "browser_script",
                         "wait_for_login", "comment"};

TEST(BrowserScriptToolTest, RateLimitedToolNamesOfASite) {
  const auto tools = named_tools(kSiteTools);
  auto names = drain("xhs", tools);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"author_scan", "get_notes", "search"}));
  EXPECT_EQ(drain("dy", tools), std::vector<std::string>{"search"});
  EXPECT_TRUE(drain("x", tools).empty());
  EXPECT_TRUE(drain("xhs", {}).empty());
}

// The tools a saved script may stand in for are the site's rate-limited
// ones, whatever else the set holds.
TEST(BrowserScriptToolTest, SaveAsOffersTheSitesRateLimitedTools) {
  testing::TempHome home;
  const auto tools = BrowserScriptTool::create("xhs", nullptr, named_tools(kSiteTools));
  ASSERT_EQ(tools.size(), std::size(kSiteTools) + 1);
  EXPECT_EQ(tools.back()->name(), "browser_script");
  EXPECT_EQ(tools.back()->input_schema().at("properties").at("save_as").at("properties").at("tool").at("enum"),
            json::array({"author_scan", "get_notes", "search"}));
}

}  // namespace
}  // namespace norva::sites::browser_script
