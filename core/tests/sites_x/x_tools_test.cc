#include <gtest/gtest.h>

#include <limits>

#include "sites/site_definitions.h"
#include "sites/x/tools/x_tools.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;

std::vector<std::string> names_of(const XToolList& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name());
  return names;
}

TEST(XToolSetTest, TheSetListsEveryToolInTableOrderAndTheLoginWaitComesLast) {
  const XToolList tools = x_tools(nullptr);
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(names_of(tools), std::vector<std::string>(kXToolOrder.begin(), kXToolOrder.end()));
  const auto alone = new_wait_for_x_login_tool(nullptr);
  EXPECT_EQ(alone->name(), tools.back()->name());
  EXPECT_EQ(alone->description(), tools.back()->description());
  EXPECT_EQ(alone->input_schema(), tools.back()->input_schema());
  // Two sets never share tool objects.
  EXPECT_NE(x_tools(nullptr).front(), tools.front());
  for (const auto& tool : tools) {
    EXPECT_FALSE(tool->works_without_browser()) << tool->name();
    EXPECT_EQ(tool->prepare_input(json{{"a", 1}}), json({{"a", 1}})) << tool->name();
  }

  // The X site's commands and a task's login waits reach the same set once bound.
  bind_x_site();
  EXPECT_EQ(names_of(site_definition("x")->build_tools(nullptr, {}, {}, {})), names_of(tools));
  const std::vector<std::string> sites = {"x"};
  EXPECT_EQ(names_of(site_login_wait_tools(nullptr, sites, {})), std::vector<std::string>{"wait_for_x_login"});
}

TEST(XToolHelpersTest, HitPointsAndAddresses) {
  using Point = std::optional<std::pair<double, double>>;
  EXPECT_EQ(x_owned_hit_point({{"ok", true}, {"hit_owned", true}, {"x", 10}, {"y", 20.5}}), Point({10.0, 20.5}));
  for (const json& result : {json{{"ok", true}, {"hit_owned", false}, {"x", 10}, {"y", 20}},
                             json{{"ok", true}, {"hit_owned", true}, {"x", 10}, {"y", "20"}},
                             json{{"hit_owned", true}, {"x", 10}, {"y", 20}}, json::array()}) {
    EXPECT_EQ(x_owned_hit_point(result), std::nullopt) << result.dump();
  }

  const std::pair<const char*, XHomeUrlFlags> homes[] = {
      {"https://x.com/home?x=1", {true, true}},
      {"https://www.x.com/home/", {true, true}},
      {"https://twitter.com/home", {false, true}},
      {"https://x.com/Home", {true, false}},
      {"https://notx.com/home", {false, true}},
      {"not a url", {false, false}},
  };
  for (const auto& [url, flags] : homes) EXPECT_EQ(x_home_url_flags(url), flags) << url;

  const std::pair<const char*, bool> followers[] = {
      {"https://x.com/jack/followers", true},          {"https://x.com/jack/followers/", true},
      {"https://x.com/JACK/Followers", true},          {"https://x.com/jack/verified_followers", false},
      {"https://x.com/followers", false},              {"https://x.com/jack/followers/you", false},
      {"https://twitter.com/jack/followers", false},   {"jack/followers", false},
  };
  for (const auto& [url, expected] : followers) EXPECT_EQ(is_x_followers_url(url), expected) << url;
  EXPECT_TRUE(has_verified_followers_path("https://x.com/me/verified_followers"));
  EXPECT_FALSE(has_verified_followers_path("https://x.com/me/Verified_followers"));
}

TEST(XToolHelpersTest, IdsDeepStatusFiltersAndLabels) {
  EXPECT_EQ(x_result_ids({{"ids", {"1", 2, "3"}}}), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(x_result_ids({{"ids", "1"}}).empty());
  EXPECT_TRUE(x_result_ids(json::object()).empty());

  const json two = json::array({json::object(), json::object()});
  const json records = json::array({{{"ok", true}}, {{"ok", "true"}}});
  EXPECT_EQ(x_deep_status(two, records, 0), (json{{"ok", true}, {"requested", 0}, {"attempted", 2}, {"completed", 1}}));
  EXPECT_EQ(x_deep_status(two, records, 3),
            (json{{"ok", false}, {"requested", 2}, {"attempted", 2}, {"completed", 1}}));
  EXPECT_EQ(x_deep_status(json::object(), json::array(), 3),
            (json{{"ok", true}, {"requested", 0}, {"attempted", 0}, {"completed", 0}}));

  EXPECT_TRUE(is_top_or_latest_filter("top"));
  EXPECT_TRUE(is_top_or_latest_filter("latest"));
  EXPECT_FALSE(is_top_or_latest_filter("Top"));
  EXPECT_FALSE(is_top_or_latest_filter("people"));

  const std::pair<const char*, const char*> labels[] = {
      {"  For-You \u3000", "foryou"}, {"Following_", "following"}, {"__", ""},
      {"MENTIONS", "mentions"},       {"F\u00a0o r", "for"},       {"\u0130x", "i\u0307x"},
  };
  for (const auto& [label, expected] : labels) EXPECT_EQ(normalize_x_label(label), expected) << label;
}

TEST(XToolHelpersTest, ArgumentRules) {
  const auto wait = [](const json& value) { return x_wait_seconds({{"wait_seconds", value}}); };
  EXPECT_EQ(wait(0.2), 1.0);
  EXPECT_EQ(wait(1000), 330.0);
  EXPECT_EQ(wait(12.5), 12.5);
  EXPECT_EQ(wait("10"), 30.0);
  EXPECT_EQ(x_wait_seconds(json::object()), 30.0);

  const auto num = [](const json& value) { return x_num({{"num", value}}, 10); };
  EXPECT_EQ(num(0), 1);
  EXPECT_EQ(num(-7), 1);
  EXPECT_EQ(num(250), 100);
  EXPECT_EQ(num(5.0), 10);
  EXPECT_EQ(num("20"), 10);
  EXPECT_EQ(num(true), 10);
  EXPECT_EQ(num(std::numeric_limits<std::uint64_t>::max()), 10);
  EXPECT_EQ(x_num(json::object(), 20), 20);

  EXPECT_EQ(x_deep({{"deep", 9}}, 4), 4);
  EXPECT_EQ(x_deep({{"deep", -1}}, 4), 0);
  EXPECT_EQ(x_deep(json::object(), 4), 0);
  EXPECT_EQ(x_num_comments(json::object()), 8);
  EXPECT_EQ(x_num_comments({{"num_comments", 0}}), 0);
  EXPECT_EQ(x_num_comments({{"num_comments", 500}}), 100);

  const auto timeout = [](const json& value) { return x_timeout_seconds({{"timeout_seconds", value}}); };
  EXPECT_EQ(timeout(5), 10);
  EXPECT_EQ(timeout(900), 600);
  EXPECT_EQ(timeout(30.5), 180);
  EXPECT_EQ(timeout(60), 60);
  EXPECT_EQ(x_timeout_seconds(json::object()), 180);
}

}  // namespace
}  // namespace norva::sites::x
