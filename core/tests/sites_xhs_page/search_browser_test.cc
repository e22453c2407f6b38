#include <thread>

#include "sites/xhs/page/filters.h"
#include "sites/xhs/page/search.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "xhs_search_fixture.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST_F(XhsSearchPageTest, SubmissionTakesTheFirstStrategyThatSettles) {
  const struct {
    const char* file;
    const char* strategy;
  } cases[] = {
      {"search_composer_trusted.html", "click_input_type_enter"},
      {"search_composer_ignores-typing.html", "click_input_set_value_enter"},
      {"search_composer_ai.html", "direct_search_result_navigation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    open_fixture(c.file);
    const json result = submit_xhs_search(context_, "咖啡 豆", 0, kNoStop);
    EXPECT_EQ(result.at("ok"), true) << result.dump(1);
    EXPECT_EQ(result.at("strategy"), c.strategy);
    EXPECT_EQ(result.at("state").at("page_state"), "search_results");
    EXPECT_TRUE(result.at("url").get<std::string>().find("/search_result") != std::string::npos);
  }
  // The AI diversion is recovered by the results address, never by the button.
  EXPECT_EQ(beacons("submit-click"), 0u);
  open_fixture("search_composer_ai.html");
  const json recovered = submit_xhs_search(context_, "咖啡", 0, kNoStop);
  EXPECT_EQ(recovered.at("recovered_from"), "manual_submit_failed");
  EXPECT_TRUE(recovered.at("manual_state").at("url").get<std::string>().find("/search_result_ai") != std::string::npos);
  EXPECT_EQ(beacons("submit-click"), 0u);
}

TEST_F(XhsSearchPageTest, SubmissionReportsBlocksAndLoginWalls) {
  open_fixture("search_composer_verify.html");
  const json blocked = submit_xhs_search(context_, "咖啡", 0, kNoStop);
  EXPECT_EQ(blocked.at("ok"), false);
  EXPECT_EQ(blocked.at("strategy"), "search_blocked");
  EXPECT_EQ(blocked.at("reason"), "security_verification");

  // A login wall never settles: each of its waits runs to the end.
  xhs_timing().search_state_min_wait = std::chrono::milliseconds(1500);
  open_fixture("search_composer_login.html");
  const json walled = submit_xhs_search(context_, "咖啡", 0, kNoStop);
  EXPECT_EQ(walled.at("strategy"), "all_search_submit_strategies_failed");
  EXPECT_EQ(walled.at("direct_navigation"), (json{{"ok", false}, {"skipped", "login_required"}}));
  EXPECT_EQ(walled.at("error"), "login_required");
  EXPECT_EQ(walled.at("url"), fixture_url("search_composer_login.html"));  // no navigation
  EXPECT_TRUE(requests_under("/search_result").empty());
}

TEST_F(XhsSearchPageTest, SearchRefusesEarlyWithoutTouchingTheComposer) {
  XhsPageContext detached;
  detached.page = detached_tab();
  EXPECT_EQ(testing::error_of([&] { xhs_search(detached, {.query = " \t "}, kNoStop); }), "query is required");

  open_fixture("search_rate_limited.html");
  const json early = xhs_search(context_, {.query = " 咖啡 "}, kNoStop);
  EXPECT_EQ(early.at("ok"), false);
  EXPECT_EQ(early.at("reason"), "rate_limited");
  EXPECT_EQ(early.at("query"), "咖啡");
  EXPECT_EQ(early.at("count"), 0);
  EXPECT_EQ(early.at("state").at("rate_limited"), true);
  EXPECT_EQ(xhs_current_url(context_, kNoStop), fixture_url("search_rate_limited.html"));
  EXPECT_TRUE(requests_under("/search_result").empty());
  EXPECT_TRUE(requests_under("/explore").empty());
}

TEST_F(XhsSearchPageTest, SearchCollectsCardsAndStopsOnAStalledFeed) {
  serve("/explore", "search_composer_trusted.html");
  set_pages([](SearchPages& pages) {
    pages.feed_total = 12;
    pages.feed_more = true;  // the feed keeps promising more but sends nothing
  });
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const json stalled = xhs_search(context_, {.query = "咖啡", .max_cards = 30}, kNoStop);
  EXPECT_EQ(stalled.at("ok"), true) << stalled.dump(1);
  EXPECT_EQ(stalled.at("count"), 12);
  EXPECT_EQ(stalled.at("reason"), "feed_exhausted");  // 12 of the 30 asked for
  EXPECT_EQ(stalled.at("filters"), json::object());
  EXPECT_EQ(stalled.at("cards").at(11).at("position"), 11);
  // The first page, then one fetch per downward scroll of the three stalled rounds.
  EXPECT_EQ(requests_under("/api/feed").size(), 4u)
      << json(requests_under("/api/feed")).dump() << json(requests_under("/search_result")).dump();

  set_pages([](SearchPages& pages) {
    pages.feed_total = 24;
    pages.feed_page_size = 24;
    pages.feed_more = false;
  });
  const std::size_t fetched = requests_under("/api/feed").size();
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const json first = xhs_search(context_, {.query = "咖啡", .max_cards = 10}, kNoStop);
  EXPECT_EQ(first.at("count"), 10);
  EXPECT_EQ(first.at("cards").size(), 10u);
  EXPECT_EQ(first.at("cards").at(0).at("likes"), "1.2万");
  EXPECT_TRUE(first.at("cards").at(0).at("link").get<std::string>().find("xsec_token=tok") != std::string::npos);
  EXPECT_FALSE(first.at("submit").at("state").contains("url_keyword"));
  EXPECT_EQ(page_->evaluate("window.scrollY", kNoStop), 0);  // no scroll
  EXPECT_EQ(requests_under("/api/feed").size(), fetched + 1);

  set_pages([](SearchPages& pages) { pages.results_file = "search_no_results.html"; });
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const json none = xhs_search(context_, {.query = "咖啡"}, kNoStop);
  EXPECT_EQ(none.at("ok"), true);
  EXPECT_EQ(none.at("count"), 0);
}

TEST_F(XhsSearchPageTest, FiltersHoverThePanelAndClickOnlyWhatChanges) {
  open_results("咖啡");
  const json applied = apply_xhs_search_filters(context_, {{"sort", " 最新 "}}, 0.2, kNoStop);
  EXPECT_EQ(applied.at("ok"), true) << applied.dump(1);
  EXPECT_EQ(applied.at("changed"), true);
  // Omitted groups return to their defaults: the publication time goes back to 不限.
  EXPECT_EQ(requests_under("/log/option"),
            (std::vector<std::string>{"/log/option?label=%E6%9C%80%E6%96%B0", "/log/option?label=%E4%B8%8D%E9%99%90"}));
  const json& groups = applied.at("filters").at("groups");
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].at("key"), "sort");
  EXPECT_EQ(groups[0].at("active"), "最新");
  EXPECT_EQ(groups[2].at("active"), "不限");
  EXPECT_GE(beacons("filter-hover"), 1u);
  EXPECT_EQ(beacons("filter-click"), 0u);  // opened by the pointer, never clicked
  EXPECT_EQ(page_->evaluate("getComputedStyle(document.querySelector('.filter-panel')).display", kNoStop), "none");

  const std::size_t clicks = requests_under("/log/option").size();
  const json in_force = apply_xhs_search_filters(context_, {{"sort", "最新"}, {"distance", "不限"}}, 3.0, kNoStop);
  EXPECT_EQ(in_force.at("ok"), true);
  EXPECT_EQ(in_force.at("changed"), false);
  EXPECT_EQ(requests_under("/log/option").size(), clicks);
}

// A group the panel does not show is passed over unless the request names
// it; naming it fails before any option is clicked.
TEST_F(XhsSearchPageTest, APanelWithoutTheDistanceGroupFailsOnlyARequestThatNamesIt) {
  set_pages([](SearchPages& pages) { pages.with_distance = false; });
  open_results("咖啡");
  const json applied = apply_xhs_search_filters(context_, {{"sort", "最新"}}, 0.2, kNoStop);
  EXPECT_EQ(applied.at("ok"), true) << applied.dump(1);
  ASSERT_EQ(applied.at("filters").at("groups").size(), 4u);
  EXPECT_EQ(applied.at("filters").at("groups")[0].at("active"), "最新");
  const auto clicked = [&] { return requests_under("/log/option").size(); };
  for (int i = 0; i < 200 && clicked() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(clicked(), 2u);  // 最新, and 不限 of the publication time

  const json missing = apply_xhs_search_filters(context_, {{"note_type", "图文"}, {"distance", "同城"}}, 0.2, kNoStop);
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("error"), "filter_option_not_found");
  EXPECT_EQ(missing.at("group"), "distance");
  EXPECT_EQ(missing.at("label"), "同城");
  EXPECT_EQ(missing.at("filters").at("groups").size(), 4u);
  EXPECT_EQ(page_->evaluate("document.querySelector('.filters:nth-of-type(2) .tags.active').textContent", kNoStop), "不限");
  EXPECT_EQ(clicked(), 2u);
  EXPECT_EQ(testing::error_of([&] { apply_xhs_search_filters(context_, {{"zeta", 1}, {"alpha", 2}}, 0.2, kNoStop); }),
            "unsupported filter group: alpha");
}

}  // namespace
}  // namespace norva::sites::xhs
