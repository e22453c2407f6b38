#include "sites/tiktok/page/states.h"

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;

TEST(TikTokStatesTest, GateReasonsAndBlockedSearches) {
  const struct {
    json state;
    std::optional<std::string> reason;
    bool blocked;
  } cases[] = {
      {{{"challenge_required", true}, {"login_required", true}}, "challenge_required", true},
      {{{"login_required", true}}, "login_required", true},
      {{{"reason", "search_unavailable"}}, "search_unavailable", true},
      {{{"reason", "navigation_failed"}}, "navigation_failed", false},
      {{{"reason", "search_navigation_timeout"}}, "search_navigation_timeout", false},
      {{{"reason", "navigation_timeout"}}, "navigation_timeout", false},
      {{{"login_required", false}, {"reason", ""}}, std::nullopt, false},
      {{{"ok", false}, {"reason", "not_video_detail"}}, std::nullopt, false},
      {{{"ok", false}, {"reason", "not_author_profile"}}, std::nullopt, false},
      {{{"login_required", "true"}, {"challenge_required", 1}}, std::nullopt, false},
      {json::array(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiktok_state_reason(c.state), c.reason) << c.state.dump();
    EXPECT_EQ(tiktok_blocked_reason(c.state), c.reason) << c.state.dump();
    EXPECT_EQ(tiktok_search_blocked(c.state), c.blocked) << c.state.dump();
    EXPECT_EQ(tiktok_state_blocked(c.state), c.blocked) << c.state.dump();
  }
}

TEST(TikTokStatesTest, SearchSettlesOnTheQueryAndCardsOrAnExplicitEmptyResult) {
  const json base = {{"query_visible", false}, {"title", "CATS - Find on TikTok"}, {"blank_or_throttled", false}};
  const auto with = [&](json extra) {
    json state = base;
    state.update(extra);
    return state;
  };
  EXPECT_TRUE(tiktok_search_settled(with({{"card_count", 3}}), "cats"));
  EXPECT_TRUE(tiktok_search_settled(with({{"card_count", 0}, {"has_no_results", true}}), "cats"));
  EXPECT_FALSE(tiktok_search_settled(with({{"card_count", 0}, {"has_no_results", false}}), "cats"));
  EXPECT_FALSE(tiktok_search_settled(base, "cats"));
  EXPECT_FALSE(tiktok_search_settled(with({{"card_count", 3}, {"blank_or_throttled", true}}), "cats"));
  // Not recognised: the title lacks the query and the box does not show it.
  EXPECT_FALSE(tiktok_search_settled(with({{"card_count", 3}}), "dogs"));
  EXPECT_TRUE(tiktok_search_settled(with({{"card_count", 3}, {"query_visible", true}}), "dogs"));
  // The query echoed back in `query` is no evidence the page moved to it.
  EXPECT_FALSE(tiktok_search_ready(with({{"card_count", 3}, {"query", "dogs"}}), "dogs"));
  // Recognised by the address alone, trailing slash included.
  const json by_url = {{"query_visible", false},
                       {"title", "TikTok"},
                       {"url", "https://www.tiktok.com/search/?q=big%20dogs"},
                       {"card_count", 2}};
  EXPECT_TRUE(tiktok_search_settled(by_url, "big dogs"));
  // Full Unicode lower-casing of the title.
  EXPECT_TRUE(tiktok_search_settled(json{{"title", "ÉCOLE results"}, {"card_count", 1}}, "école"));
  // An empty query is in any title.
  EXPECT_TRUE(tiktok_search_settled(json{{"title", ""}, {"card_count", 1}}, ""));
}

TEST(TikTokStatesTest, MergeJsonGapsFillsOnlyGaps) {
  json target = {{"n", nullptr},  {"zero", 0},    {"fzero", 0.0},        {"kept", 5},      {"blank", " \n"},
                 {"text", "x"},   {"flag", false}, {"list", {1, 2}},     {"obj", {{"a", ""}}}, {"mixed", "s"}};
  const json source = {{"n", "filled"},  {"zero", 7},     {"fzero", 2.5},       {"kept", 9},
                       {"blank", "b"},   {"text", "y"},   {"flag", true},       {"list", {2, 3, 3}},
                       {"obj", {{"a", "A"}, {"b", 1}}},   {"mixed", 4},         {"extra", {1}}};
  merge_json_gaps(target, source);
  EXPECT_EQ(target, (json{{"n", "filled"},
                          {"zero", 7},
                          {"fzero", 2.5},
                          {"kept", 5},
                          {"blank", "b"},
                          {"text", "x"},
                          {"flag", false},
                          {"list", {1, 2, 3}},
                          {"obj", {{"a", "A"}, {"b", 1}}},
                          {"mixed", "s"},
                          {"extra", {1}}}));
}

TEST(TikTokStatesTest, MergedVideoKeepsThePrimaryAndFillsItsGaps) {
  TikTokVideo primary;
  primary.title = "Primary title";
  primary.author_id = "ann";
  primary.hashtags = {"a", "b"};
  TikTokVideo secondary;
  secondary.title = "Player title";
  secondary.description = "desc";
  secondary.likes = "12";
  secondary.duration_seconds = 31;
  secondary.hashtags = {"b", "c"};
  secondary.video = json{{"url", "https://x.tiktokcdn.com/v.mp4"}};
  const TikTokVideo merged = merge_tiktok_video_detail(primary, secondary);
  EXPECT_EQ(merged.title, "Primary title");
  EXPECT_EQ(merged.author_id, "ann");
  EXPECT_EQ(merged.description, "desc");
  EXPECT_EQ(merged.likes, "12");
  EXPECT_EQ(merged.duration_seconds, 31);
  EXPECT_EQ(merged.hashtags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged.video, secondary.video);
}

TEST(TikTokStatesTest, ReadingErrorsGetTheirContext) {
  const auto read = [](json value) { return tiktok_from_json_value<TikTokVideo>(std::move(value)); };
  EXPECT_EQ(testing::error_of([&] {
              tiktok_page_error_context([&] { return read(json{{"likes", 1}}); }, kCanonicalVideoDetailInvalid);
            }),
            "canonical TikTok video detail returned an invalid entity: invalid type: integer `1`, expected a string");
  EXPECT_EQ(testing::error_of([&] {
              tiktok_page_error_context([&] { return read(json("x")); }, kMergedVideoInvalid);
            }),
            "merged TikTok video detail is invalid: invalid type: string \"x\", expected struct TikTokVideo");
  EXPECT_EQ(tiktok_page_error_context([&] { return read(json{{"video_id", "7"}}); }, "ctx").video_id, "7");
}

}  // namespace
}  // namespace norva::sites::tiktok
