#include <gtest/gtest.h>

#include "sites/xhs/page/filters.h"
#include "sites/xhs/page/search.h"
#include "testing/error_text.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST(XhsSearchRulesTest, KeywordsAddressesAndExplorePages) {
  EXPECT_EQ(normalize_search_keyword("  Coffee\u3000\tBEANS  "), "coffee beans");
  EXPECT_TRUE(xhs_search_url("咖啡").ends_with("?keyword=%E5%92%96%E5%95%A1"));
  EXPECT_EQ(xhs_search_url("a b~-._"), "https://www.xiaohongshu.com/search_result/?keyword=a%20b~-._");
  const struct {
    const char* url;
    bool explore;
  } cases[] = {
      {"https://www.xiaohongshu.com/explore", true},
      {"https://www.xiaohongshu.com/explore//?channel=1#x", true},
      {"https://www.xiaohongshu.com/", false},
      {"https://www.xiaohongshu.com/explore/64a0", false},
      {"https://elsewhere.test/explore?next=www.xiaohongshu.com/explore", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_xhs_explore_url(c.url), c.explore) << c.url;
}

TEST(XhsSearchRulesTest, SettledStatesAndBlockReasons) {
  const json results = {{"page_state", "search_results"}, {"card_count", 3}, {"loading", false}};
  const struct {
    const char* name;
    json patch;
    bool settled;
  } cases[] = {
      {"cards for the keyword", json::object(), true},
      {"the input shows the keyword differently spaced", {{"input_keyword", "Iced  COFFEE"}}, true},
      {"the input shows another keyword", {{"input_keyword", "tea"}}, false},
      {"the address names another keyword", {{"url_keyword", "tea"}}, false},
      {"blocked", {{"rate_limited", true}}, false},
      {"the AI page", {{"page_state", "unknown"}}, false},
      {"still loading without cards", {{"card_count", 0}, {"loading", true}, {"has_no_results", true}}, false},
      {"finished with no results", {{"card_count", 0}, {"has_no_results", true}}, true},
      {"finished without the no-results text", {{"card_count", 0}}, false},
  };
  for (const auto& c : cases) {
    json state = results;
    state.update(c.patch);
    EXPECT_EQ(search_state_settled(state, "iced coffee"), c.settled) << c.name;
  }
  EXPECT_EQ(search_block_reason({{"rate_limited", true}, {"security_verification", true}}), "security_verification");
  EXPECT_EQ(search_block_reason({{"rate_limited", true}}), "rate_limited");
  EXPECT_FALSE(search_block_reason({{"rate_limited", "yes"}}));
  EXPECT_TRUE(is_ai_search_state({{"url", "https://www.xiaohongshu.com/search_result_ai?keyword=x"}}));
  EXPECT_FALSE(is_ai_search_state({{"url", 5}}));
}

TEST(XhsFilterRulesTest, RequestsAreCheckedAndFilledWithDefaults) {
  const auto selections = parse_xhs_filter_request({{"sort", " 最新 "}, {"publish_time", "一天内"}});
  ASSERT_EQ(selections.size(), 5u);
  EXPECT_EQ(selections[0], (XhsFilterSelection{"sort", "最新"}));
  EXPECT_EQ(selections[1], (XhsFilterSelection{"note_type", "不限"}));
  EXPECT_EQ(selections[2], (XhsFilterSelection{"publish_time", "一天内"}));
  EXPECT_EQ(selections[4], (XhsFilterSelection{"distance", "不限"}));

  const struct {
    json request;
    const char* error;
  } failures[] = {
      {json::array(), "filters must be object"},
      {"sort", "filters must be object"},
      {nullptr, "filters must be object"},
      {json::object(), "filters must include at least one selection"},
      {{{"zeta", "x"}, {"alpha", "y"}, {"sort", 1}}, "unsupported filter group: alpha"},
      {{{"sort", 1}}, "filter option must be a non-empty string: sort"},
      {{{"sort", "  "}}, "filter option must be a non-empty string: sort"},
      {{{"sort", "newest"}}, "unsupported filter option for sort: newest"},
      {{{"sort", "最 新"}}, "unsupported filter option for sort: 最 新"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(testing::error_of([&] { parse_xhs_filter_request(f.request); }), f.error) << f.request.dump();
  }
  EXPECT_EQ(testing::error_of([] { throw filter_option_error("distance"); }),
            "filter option must be a non-empty string: distance");
}

TEST(XhsFilterRulesTest, TheStateViewKeysTheGroupsItKnows) {
  const json panel = {
      {"ok", true},
      {"close", {{"x", 5}, {"y", 6}}},
      {"reset", nullptr},
      {"groups",
       {{{"title", "发布时间"},
         {"options", {{{"label", "不限"}, {"active", false}}, {{"label", "一天内"}, {"active", true}},
                      {{"label", "一周内"}, {"active", true}}}}},
        {{"title", "排序依据"}, {"options", {{{"label", "综合"}, {"active", "yes"}}}}},
        {{"title", "其他"}, {"options", json::array()}}}},
  };
  const json view = xhs_filter_group_keys(panel);
  EXPECT_EQ(view["close"], panel["close"]);
  ASSERT_EQ(view["groups"].size(), 2u);
  EXPECT_EQ(view["groups"][0]["key"], "sort");
  EXPECT_EQ(view["groups"][0]["active"], "");
  EXPECT_EQ(view["groups"][1]["key"], "publish_time");
  EXPECT_EQ(view["groups"][1]["active"], "一天内");
  EXPECT_EQ(find_xhs_filter_option(view, "publish_time", "一周内").value()["active"], true);
  EXPECT_FALSE(find_xhs_filter_option(view, "distance", "不限"));
  EXPECT_FALSE(find_xhs_filter_option(view, "sort", "最新"));
  EXPECT_EQ(xhs_filter_group_keys({{"ok", false}, {"error", "filter_panel_not_found"}}),
            (json{{"ok", false}, {"error", "filter_panel_not_found"}}));
}

}  // namespace
}  // namespace norva::sites::xhs
