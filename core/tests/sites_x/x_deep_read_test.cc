#include <gtest/gtest.h>

#include "sites/x/tools/x_deep_read.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;

const std::string kSearchUrl = "https://x.com/search?q=coffee&src=typed_query";

json search_state(std::string query, json post_ids = {"1", "2"}) {
  return {{"ok", true},         {"hydrated", true},  {"page_type", "search"}, {"search_query", std::move(query)},
          {"post_ids", post_ids}, {"scroll_y", 600}, {"status", "ready"}};
}

TEST(XDeepReadTest, TheSourceListIsTheSameQueryOrAccountAtTheSameAddressShownAndUngated) {
  const json source = search_state("coffee");
  json gated = search_state("coffee");
  gated["login_required"] = true;
  json unhydrated = search_state("coffee");
  unhydrated["hydrated"] = false;
  const json profile = {{"ok", true}, {"hydrated", true}, {"page_type", "profile"}, {"profile_username", "alice"}};
  json other_account = profile;
  other_account["profile_username"] = "bob";
  const json feed = {{"ok", true}, {"hydrated", true}, {"page_type", "feed"}};
  struct Case {
    const char* what;
    json source;
    std::string url;
    json current;
    bool expected;
  };
  const Case cases[] = {
      {"the same search", source, kSearchUrl, search_state("coffee"), true},
      {"a query differing in case", source, kSearchUrl, search_state("Coffee"), false},
      {"another address", source, kSearchUrl + "&f=live", search_state("coffee"), false},
      {"a gate", source, kSearchUrl, gated, false},
      {"a list not hydrated", source, kSearchUrl, unhydrated, false},
      {"an empty query on both", search_state(""), kSearchUrl, search_state(""), false},
      {"the same profile", profile, kSearchUrl, profile, true},
      {"another account", profile, kSearchUrl, other_account, false},
      {"a feed", feed, kSearchUrl, feed, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_source_surface(kSearchUrl, c.source, c.url, c.current), c.expected) << c.what;

  EXPECT_TRUE(post_anchors_overlap(source, search_state("coffee", {"9", "2"})));
  EXPECT_FALSE(post_anchors_overlap(source, search_state("coffee", {"9", "8"})));
  EXPECT_FALSE(post_anchors_overlap(source, search_state("coffee", {1, 2})));
  EXPECT_FALSE(post_anchors_overlap(search_state("coffee", json::array()), source));
  EXPECT_FALSE(post_anchors_overlap(json{{"page_type", "search"}}, source));
}

TEST(XDeepReadTest, AClickPointNeedsAnOwnedTargetOfTheSamePost) {
  const json good = {{"ok", true}, {"hit_owned", true}, {"id", "123"}, {"url", "https://x.com/a/status/123"},
                     {"x", 10}, {"y", 20.5}};
  using Point = std::pair<double, double>;
  EXPECT_EQ(std::get<Point>(validated_post_click_point(good, "123")), Point(10, 20.5));
  const auto refused = [&](const char* key, json value) {
    json target = good;
    if (value.is_null()) {
      target.erase(key);
    } else {
      target[key] = std::move(value);
    }
    return std::get<std::string>(validated_post_click_point(target, "123"));
  };
  EXPECT_EQ(refused("hit_owned", false), "X post click target is not owned by the expected timeline post");
  EXPECT_EQ(refused("id", "124"), "X post click target is not owned by the expected timeline post");
  EXPECT_EQ(refused("url", "https://x.com/a/status/124"), "X post identity changed before click");
  EXPECT_EQ(refused("x", "10"), "X post target is missing x");
  EXPECT_EQ(refused("y", nullptr), "X post target is missing y");
}

TEST(XDeepReadTest, AnOpenedPostIsCompleteOnlyWhenReadAndBackOnTheList) {
  const json closed = {{"ok", true}, {"strategy", "history_back"}};
  const json read = deep_post_entry("5", "u", json::object(), json::array(), json::object(), json::object(), closed);
  EXPECT_EQ(read.at("ok"), true);
  EXPECT_EQ(read.at("reason"), nullptr);
  EXPECT_EQ(read.at("open_strategy"), "trusted_cdp_timeline_click");
  EXPECT_EQ(read.at("navigation_policy"), "card_click_only");

  const json lost = deep_post_entry("5", "u", json::object(), json::array(), json::object(), json::object(),
                                    json{{"ok", false}});
  EXPECT_EQ(lost.at("reason"), "originating_list_not_restored");
  const json failed = deep_post_entry("5", "u", nullptr, nullptr, nullptr, json{{"entity", "gone"}}, json{{"ok", false}});
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("reason"), "post_read_failed");

  // Nothing to read touches no page: no list, nothing asked, no usable id.
  const agent::ToolContext context("deep", ".");
  EXPECT_EQ(deep_read_timeline_posts(nullptr, context, json::object(), 2, 8, 30), json::array());
  EXPECT_EQ(deep_read_timeline_posts(nullptr, context, json::array({{{"id", "1"}}}), 0, 8, 30), json::array());
  const json unusable = json::array({{{"id", 12}}, {{"id", " "}}, {{"id", "12a"}}, {{"text", "no id"}}});
  EXPECT_EQ(deep_read_timeline_posts(nullptr, context, unusable, 4, 8, 30), json::array());
}

}  // namespace
}  // namespace norva::sites::x
