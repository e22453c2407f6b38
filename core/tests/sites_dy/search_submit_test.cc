#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "sites/dy/page/search_submit.h"
#include "sites/dy/tools/dy_tools.h"
#include "sites/site_definitions.h"

namespace norva::sites::dy {
namespace {

using nlohmann::json;

TEST(DouyinSearchUrlTest, TheQueryIsOneEncodedPathSegment) {
  const struct {
    const char* query;
    const char* url;
  } kCases[] = {
      {"cats", "https://www.douyin.com/search/cats?type=general"},
      {"a/b", "https://www.douyin.com/search/a%2Fb?type=general"},
      {"50% off?#x", "https://www.douyin.com/search/50%25%20off%3F%23x?type=general"},
      {"猫咪", "https://www.douyin.com/search/%E7%8C%AB%E5%92%AA?type=general"},
      {"a.b-c_d~e!", "https://www.douyin.com/search/a.b-c_d~e!?type=general"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(dy_search_url(c.query), c.url);
  }
}

TEST(DouyinSearchStateTest, ReadinessAndBlockedReasons) {
  const struct {
    const char* name;
    json state;
    bool ready;
    std::optional<std::string> blocked;
  } kCases[] = {
      {"cards for the query", {{"card_count", 3}, {"query_in_url", true}, {"blank_or_throttled", false}}, true, {}},
      {"query not in the URL", {{"card_count", 3}, {"query_in_url", false}}, false, {}},
      {"still blank", {{"card_count", 3}, {"query_in_url", true}, {"blank_or_throttled", true}}, false, {}},
      {"no results is a result", {{"card_count", 0}, {"query_in_url", true}, {"has_no_results", true}}, true, {}},
      {"no cards yet", {{"card_count", 0}, {"query_in_url", true}, {"has_no_results", false}}, false, {}},
      {"count as text", {{"card_count", "3"}, {"query_in_url", true}}, false, {}},
      {"captcha outranks login", {{"challenge_required", true}, {"login_required", true}}, false, "challenge_required"},
      {"login wall", {{"login_required", true}, {"query_in_url", "yes"}}, false, "login_required"},
      {"timed out", {{"reason", "search_navigation_timeout"}}, false, "search_navigation_timeout"},
      {"identity wait timed out", {{"reason", "navigation_timeout"}}, false, "navigation_timeout"},
      {"rejected is not blocked", {{"reason", "search_navigation_rejected"}}, false, {}},
      {"not an object", json::array({1}), false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dy_search_ready(c.state), c.ready);
    EXPECT_EQ(dy_blocked_reason(c.state), c.blocked);
  }
}

TEST(DouyinSearchStateTest, OnlyAnOwnedBoxWithBothCoordinatesIsAClickPoint) {
  using Point = std::optional<std::pair<double, double>>;
  const struct {
    const char* name;
    json box;
    Point point;
  } kCases[] = {
      {"owned", {{"hit_owned", true}, {"x", 120.5}, {"y", 16}}, std::make_pair(120.5, 16.0)},
      {"covered", {{"hit_owned", false}, {"x", 120.5}, {"y", 16}}, std::nullopt},
      {"ownership unknown", {{"x", 120.5}, {"y", 16}}, std::nullopt},
      {"no y", {{"hit_owned", true}, {"x", 120.5}}, std::nullopt},
      {"x as text", {{"hit_owned", true}, {"x", "120"}, {"y", 16}}, std::nullopt},
      {"x not a number", {{"hit_owned", true}, {"x", std::nan("")}, {"y", 16}}, std::nullopt},
      {"y infinite", {{"hit_owned", true}, {"x", 1}, {"y", HUGE_VAL}}, std::nullopt},
      {"null box", json(nullptr), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dy_owned_point(c.box), c.point);
  }
}

TEST(DouyinToolsTest, TasksTakingDouyinGetItsLoginWait) {
  const std::vector<std::string> sites = {"dy"};
  EXPECT_TRUE(site_login_wait_tools(nullptr, sites, {}).empty());
  bind_dy_site();
  const SiteToolSet tools = site_login_wait_tools(nullptr, sites, {});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->name(), "wait_for_douyin_login");
  EXPECT_EQ(tools[0]->input_schema(), (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_FALSE(tools[0]->works_without_browser());
  // An "auto" task takes every site, Douyin's wait among them.
  std::vector<std::string> automatic;
  for (const SiteDefinition* definition : site_definitions()) automatic.emplace_back(definition->id);
  const SiteToolSet auto_tools = site_login_wait_tools(nullptr, automatic, {});
  EXPECT_EQ(std::count_if(auto_tools.begin(), auto_tools.end(),
                          [](const auto& tool) { return tool->name() == "wait_for_douyin_login"; }),
            1);
  // The same wait answers to the Douyin tool list's name.
  EXPECT_EQ(new_douyin_login_wait_tool(nullptr, "wait_for_login")->description(), tools[0]->description());
}

}  // namespace
}  // namespace norva::sites::dy
