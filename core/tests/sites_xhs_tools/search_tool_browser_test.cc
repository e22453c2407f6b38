// The search tool and the search filter tools on the Xiaohongshu fixture
// pages in a real Chromium: the home feed's search box submits to a results
// grid whose cards open their note in an overlay.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs_page/xhs_search_fixture.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/search_filters.h"
#include "sites/xhs/tools/search_tool.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/error_text.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs before the grid's own script: appends the test's modes to the query
// the grid reads, and acts after the n-th closed note ("leave_after": the
// route leaves the results page) or on a card's click ("dead_card").
constexpr const char* kGridModes = R"(<script>
(() => {
  const extra = '{{MODES}}';
  if (extra) history.replaceState(null, '', location.pathname + location.search + (location.search ? '&' : '?') + extra);
  const modes = new URLSearchParams(location.search);
  // "dead_card": that card's clicks never reach the grid.
  document.addEventListener('click', (event) => {
    const dead = modes.get('dead_card');
    const link = event.target.closest && event.target.closest('a.cover');
    if (dead && link && link.getAttribute('href').startsWith('/explore/' + dead + '?')) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);
  // The route leaves within the key press that closes the note: this listener
  // sees the note still open, the window's runs after the grid has put its own
  // address back, so whoever sees the note closed sees the route gone too.
  let closed = 0;
  let closing = false;
  document.addEventListener('keydown', (event) => {
    closing = event.key === 'Escape' && !!document.querySelector('#mask.open');
  });
  window.addEventListener('keydown', () => {
    const wasOpen = closing;
    closing = false;
    if (!wasOpen || document.querySelector('#mask.open')) return;
    closed += 1;
    if (Number(modes.get('leave_after')) === closed) history.replaceState({}, '', '/explore');
  });
})();
</script>)";

class XhsSearchToolTest : public XhsSearchPageTest {
 protected:
  void SetUp() override {
    XhsSearchPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve("/explore", "search_composer_trusted.html");
    for (const char* path : {"/search_result", "/search_result/"}) {
      server_.route("GET", path, [modes = modes_](const httplib::Request&, httplib::Response& response) {
        std::string page = fixture_text("notes_grid.html");
        const std::string script = replaced(kGridModes, "{{MODES}}", *modes);
        page.replace(page.find("<body>"), 6, "<body>" + script);
        response.set_content(page, "text/html; charset=utf-8");
      });
    }
    xhs_timing().search_card_poll = 50ms;
    history_ = XhsHistory::load();
    bind_xhs_search_tool();
    bind_xhs_search_filter_tools();
    set_note_scan_ocr_warm_up([] {});
    page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  }
  void TearDown() override {
    set_note_scan_ocr_warm_up({});
    xhs_timing() = XhsTiming{};
    XhsSearchPageTest::TearDown();
  }

  json run_tool(const std::string& name, const json& input, const agent::ToolContext& context) {
    for (const auto& tool : xhs_tools(page_, nullptr)) {
      if (tool->name() != name) continue;
      const json prepared = tool->prepare_input(input).value_or(input);
      return json::parse(agent::join_paragraphs(tool->call(prepared, context)));
    }
    ADD_FAILURE() << "no " << name << " tool";
    return nullptr;
  }
  json search(const json& input) { return run_tool("search", input, tool_context_); }

  std::optional<stdfs::path> artifact_of(const stdfs::path& run, const std::string& suffix) const {
    if (!stdfs::exists(run / "artifacts")) return std::nullopt;
    for (const auto& entry : stdfs::directory_iterator(run / "artifacts")) {
      if (entry.path().filename().string().ends_with(suffix)) return entry.path();
    }
    return std::nullopt;
  }

  // A full scan of the grid in `modes`: its note count, reason and error
  // ("" for none), and its artifact.
  void expect_scan(const std::string& modes, std::int64_t num_notes, std::size_t notes, const std::string& reason,
                   const std::string& error) {
    *modes_ = modes;
    const json result = search({{"query", "咖啡"}, {"num_notes", num_notes}});
    EXPECT_EQ(result.at("notes").size(), notes) << result.dump(1);
    EXPECT_FALSE(result.contains("entity")) << "a note's fields lifted to the top";
    if (reason.empty()) {
      EXPECT_FALSE(result.contains("ok"));
      EXPECT_FALSE(result.contains("reason"));
    } else {
      EXPECT_EQ(result.at("ok"), false);
      EXPECT_EQ(result.at("reason"), reason);
    }
    if (error.empty()) {
      EXPECT_FALSE(result.contains("error"));
    } else {
      EXPECT_EQ(result.value("error", ""), error);
    }
    EXPECT_TRUE(artifact_of(run_.path(), "_xhs_search_咖啡.json").has_value());
  }

  std::vector<json> debug_events(const stdfs::path& run) const {
    std::vector<json> events;
    std::istringstream lines(fs::read_file(run / "stats" / "search.jsonl"));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  std::shared_ptr<std::string> modes_ = std::make_shared<std::string>();
  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
  std::shared_ptr<XhsHistory> history_;
};

TEST_F(XhsSearchToolTest, AFullScanReadsNotesOneAtATimeAndLeavesItsRecords) {
  const json result = search({{"query", "小红书 咖啡!"}, {"num_notes", 3}, {"num_comments", 2},
                              {"filters", {{"sort", "最新"}}}});
  ASSERT_EQ(result.at("notes").size(), 3u) << result.dump(1);
  for (const char* key : {"search", "sampling", "timing", "filters", "ok"}) EXPECT_FALSE(result.contains(key)) << key;
  EXPECT_EQ(result.at("query"), "小红书 咖啡!");
  EXPECT_EQ(result.at("notes")[0].at("entity").at("title"), "咖啡笔记");
  ASSERT_TRUE(result.contains("artifact"));

  // One note open at a time: each card click is followed by its close.
  std::vector<std::string> steps;
  for (const std::string& request : requests_under("/log/")) {
    if (request.starts_with("/log/card-click")) steps.push_back("open");
    if (request.starts_with("/log/close")) steps.push_back("close");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "close", "open", "close", "open", "close"}));

  const auto path = artifact_of(run_.path(), "_xhs_search_小红书_咖啡.json");
  ASSERT_TRUE(path) << "no search artifact";
  EXPECT_EQ(result.at("artifact").at("path"), path->string());
  const json full = json::parse(fs::read_file(*path));
  EXPECT_EQ(full.at("ok"), true);
  EXPECT_EQ(full.at("sampling").at("selected"), 3);
  EXPECT_EQ(full.at("sampling").at("comments_per_note"), 2);
  // The results grid has no filter panel: the scan goes on and says so.
  EXPECT_EQ(full.at("filters").at("ok"), false) << full.at("filters").dump();
  EXPECT_TRUE(full.at("search").contains("cards"));

  const json scan = json::parse(fs::read_file(run_.path() / "stats" / "scan.json"));
  EXPECT_EQ(scan.at("notes").size(), 3u) << scan.dump(1);
  const std::vector<json> events = debug_events(run_.path());
  std::vector<std::string> names;
  for (const json& event : events) {
    names.push_back(event.at("event"));
    EXPECT_TRUE(event.at("recorded_at_ms").is_number_unsigned()) << event.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_ready", "note_started", "note_closed", "note_started",
                                             "note_closed", "note_started", "note_closed"}));
  EXPECT_EQ(events[2].at("note_ok"), true);
  EXPECT_EQ(events[2].at("close_ok"), true);

  // A later run finds the notes in the read history: its cards are marked
  // and the notes are not opened again.
  testing::TempDir next_run;
  const std::size_t clicks = requests_under("/log/card-click").size();
  const json again = run_tool("search", {{"query", "小红书 咖啡!"}, {"num_notes", 3}},
                              agent::ToolContext("next", next_run.path()));
  ASSERT_EQ(again.at("notes").size(), 3u) << again.dump(1);
  EXPECT_EQ(requests_under("/log/card-click").size(), clicks);
  const auto next_path = artifact_of(next_run.path(), "_xhs_search_小红书_咖啡.json");
  ASSERT_TRUE(next_path);
  const json next_full = json::parse(fs::read_file(*next_path));
  EXPECT_EQ(next_full.at("notes")[0].at("skipped").at("reason"), "already_analyzed");
  EXPECT_EQ(next_full.at("search").at("cards")[0].at("already_analyzed"), true);
  EXPECT_EQ(next_full.at("search").at("cards")[0].at("history_level"), "deep");
}

// Each case in a test of its own: the read history of one case would turn
// the next one's reads into skips.
TEST_F(XhsSearchToolTest, TheScanEndsWithTheFeedWhenTheCardsRunOut) {
  expect_scan("", 10, 4, "", "");
}

// At the end of the feed the scan looks for a block page, on a screenshot too.
// Three empty polls of the grid leave the tab sitting in the background for
// about 20 s first: it is still captured, and the recogniser reads it.
TEST_F(XhsSearchToolTest, TheFeedEndScanStillReadsTheScreenOfATabLeftIdle) {
  xhs_timing().search_card_poll = 7s;
  const auto recognizer = install_recognizer("");
  expect_scan("", 10, 4, "", "");
  std::lock_guard lock(recognizer->mutex);
  EXPECT_EQ(recognizer->calls, 1);
  EXPECT_TRUE(recognizer->png);
}

std::vector<std::string> note_ids(const json& result) {
  std::vector<std::string> ids;
  for (const json& note : result.at("notes")) ids.push_back(note.at("entity").at("note_id"));
  return ids;
}

// The first page holds four cards; the second arrives only once the end of
// the feed is scrolled into view.
TEST_F(XhsSearchToolTest, MoreNotesThanTheFirstPageScrollTheFeedForTheNextPage) {
  *modes_ = "more=4";
  const json result = search({{"query", "咖啡"}, {"num_notes", 6}, {"num_comments", 0}});
  EXPECT_EQ(note_ids(result), (std::vector<std::string>{"n1", "n2", "n3", "n4", "m1", "m2"})) << result.dump(1);
  EXPECT_EQ(result.at("notes")[4].at("entity").at("title"), "第二页 1");
  EXPECT_FALSE(result.contains("ok"));
  EXPECT_FALSE(result.contains("feed_exhausted"));
  EXPECT_EQ(beacons("feed-page"), 1u);
}

// A feed that stops growing short of the target ends without failing and
// says the notes read are all it held.
TEST_F(XhsSearchToolTest, AFeedThatStopsGrowingEndsShortAndSaysSo) {
  *modes_ = "more=2";
  const json result = search({{"query", "咖啡"}, {"num_notes", 10}, {"num_comments", 0}});
  EXPECT_EQ(note_ids(result), (std::vector<std::string>{"n1", "n2", "n3", "n4", "m1", "m2"})) << result.dump(1);
  EXPECT_EQ(result.at("feed_exhausted"), true);
  EXPECT_FALSE(result.contains("ok"));
  EXPECT_FALSE(result.contains("reason"));
  EXPECT_EQ(beacons("feed-page"), 1u);
}

TEST_F(XhsSearchToolTest, ThreeFailedNotesInARowStopTheScan) {
  // No card opens: each one waits out the overlay twice.
  xhs_timing().note_open_wait = 1500ms;
  expect_scan("open=never", 5, 3, "consecutive_note_failures", "3 consecutive notes failed to open or read");
}

TEST_F(XhsSearchToolTest, LeavingTheResultsPageStopsTheScan) {
  expect_scan("leave_after=2", 4, 2, "search_route_lost", "search left the results page");
}

TEST_F(XhsSearchToolTest, ANoteBehindALoginWallStopsTheScanAfterItWasRecorded) {
  expect_scan("login_card=n2", 4, 2, "login_required", "");
}

TEST_F(XhsSearchToolTest, ARateLimitAtTheSecondNoteStopsTheScan) {
  // The page shows the rate-limit code once a note does not open.
  install_recognizer("访问频繁 300013");
  *modes_ = "dead_card=n2";
  const json result = search({{"query", "咖啡"}, {"num_notes", 4}});
  ASSERT_EQ(result.at("notes").size(), 2u) << result.dump(1);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("reason"), "rate_limited");
  EXPECT_EQ(result.at("recovery_tool"), "wait_for_rate_limit");
  EXPECT_EQ(requests_under("/log/card-click").size(), 1u) << "the dead card never reached the grid";
}

TEST_F(XhsSearchToolTest, ASpentBudgetStopsBeforeTheFirstCard) {
  xhs_timing().search_browse_budget = 0ms;
  const json late = search({{"query", "咖啡"}});
  EXPECT_EQ(late.at("reason"), "search_timeout");
  EXPECT_EQ(late.at("error"), "search browse phase exceeded 720s");
  EXPECT_TRUE(late.at("notes").empty());
  const std::vector<json> events = debug_events(run_.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("event"), "search_timeout");
  EXPECT_EQ(events[1].at("timeout_seconds"), 720);
}

// A stop while a note is open ends the call at once: the scan does not go
// on to the next card.
TEST_F(XhsSearchToolTest, AStopMidScanEndsTheCall) {
  std::stop_source stop;
  const agent::ToolContext stoppable = tool_context_.with_stop_token(stop.get_token());
  std::thread stopper([&] {
    for (int i = 0; i < 600 && requests_under("/log/card-click").empty(); ++i) std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  bool cancelled = false;
  try {
    run_tool("search", {{"query", "咖啡"}, {"num_notes", 4}}, stoppable);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  stopper.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(requests_under("/log/card-click").size(), 1u);
}

TEST_F(XhsSearchToolTest, ALoginWallEndsTheSearchWithoutAnArtifact) {
  serve("/explore", "explore_signed_out.html");
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const json result = search({{"query", "咖啡"}});
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("reason"), "login_required") << result.dump(1);
  EXPECT_TRUE(result.at("notes").empty());
  EXPECT_FALSE(result.contains("search"));
  EXPECT_FALSE(artifact_of(run_.path(), ".json").has_value());
}

TEST_F(XhsSearchToolTest, APreviewCollectsCardsWithoutOpeningANote) {
  const json result = search({{"query", "咖啡"}, {"num_notes", 2}, {"preview", true}});
  ASSERT_TRUE(result.at("cards").is_array()) << result.dump(1);
  ASSERT_FALSE(result.at("cards").empty());
  for (const char* key : {"ok", "reason", "submit", "filters"}) EXPECT_FALSE(result.contains(key)) << key;
  const json& card = result.at("cards")[0];
  EXPECT_EQ(card.at("note_id"), "n1");
  EXPECT_TRUE(card.contains("url"));
  for (const auto& [key, value] : card.items()) {
    static const std::vector<std::string> kept = {"author", "author_id", "likes", "note_id",
                                                  "ocr_text", "title",     "type",  "url"};
    EXPECT_NE(std::find(kept.begin(), kept.end(), key), kept.end()) << key;
  }
  EXPECT_TRUE(requests_under("/log/card-click").empty());
  EXPECT_FALSE(stdfs::exists(run_.path() / "stats" / "scan.json"));
  EXPECT_TRUE(artifact_of(run_.path(), "_xhs_search_preview_咖啡.json").has_value());
}

TEST_F(XhsSearchToolTest, InputErrorsFailTheCall) {
  EXPECT_EQ(testing::error_of([&] { search({{"query", 42}}); }), "missing query");
  EXPECT_EQ(testing::error_of([&] { run_tool("apply_search_filters", json::object(), tool_context_); }),
            "missing filters");
}

// The filter tools on the results page with its panel.
class XhsSearchFilterToolTest : public XhsSearchPageTest {
 protected:
  void SetUp() override {
    XhsSearchPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bind_xhs_search_filter_tools();
  }
  void TearDown() override {
    xhs_timing() = XhsTiming{};
    XhsSearchPageTest::TearDown();
  }
  json run_tool(const std::string& name, const json& input) {
    for (const auto& tool : xhs_tools(page_, nullptr)) {
      if (tool->name() == name) return json::parse(agent::join_paragraphs(tool->call(input, tool_context_)));
    }
    ADD_FAILURE() << "no " << name << " tool";
    return nullptr;
  }
  testing::TempDir run_;
  agent::ToolContext tool_context_{"run", run_.path()};
};

TEST_F(XhsSearchFilterToolTest, ApplyClicksOnlyWhatChangesAndResetClicksTheControl) {
  open_results("咖啡");
  // Input errors come before any pointer event.
  EXPECT_EQ(testing::error_of([&] { run_tool("apply_search_filters", {{"filters", {{"sort", "latest"}}}}); }),
            "unsupported filter option for sort: latest");
  EXPECT_EQ(beacons("filter-hover"), 0u);

  const json applied = run_tool("apply_search_filters", {{"filters", {{"sort", " 最新 "}}}});
  EXPECT_EQ(applied.at("ok"), true) << applied.dump(1);
  EXPECT_EQ(applied.at("changed"), true);
  // 最新, and 不限 for the one group whose default was not active.
  EXPECT_EQ(requests_under("/log/option"),
            (std::vector<std::string>{"/log/option?label=%E6%9C%80%E6%96%B0", "/log/option?label=%E4%B8%8D%E9%99%90"}));
  const auto block = search_filters_block(applied);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->at("active").at("sort"), "最新");
  EXPECT_FALSE(block->contains("ok"));

  const json again = run_tool("apply_search_filters", {{"filters", {{"sort", "最新"}}}});
  EXPECT_EQ(again.at("changed"), false);
  EXPECT_EQ(requests_under("/log/option").size(), 2u);

  const json reset = run_tool("reset_search_filters", json::object());
  EXPECT_EQ(reset, (json{{"ok", true}, {"reset", true}}));
}

TEST_F(XhsSearchFilterToolTest, APanelWithoutTheDistanceGroupReportsANamedDistanceMissing) {
  set_pages([](SearchPages& pages) { pages.with_distance = false; });
  open_results("咖啡");
  const json result = run_tool("apply_search_filters", {{"filters", {{"sort", "最新"}, {"distance", "附近"}}}});
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("error"), "filter_option_not_found");
  EXPECT_EQ(result.at("group"), "distance");
  EXPECT_EQ(result.at("label"), "附近");
  EXPECT_EQ(run_tool("apply_search_filters", {{"filters", {{"sort", "最新"}}}}).at("ok"), true);
}

// A reset control whose position cannot be read is no reset control: the
// panel is not clicked at its corner and no reset is reported.
TEST_F(XhsSearchFilterToolTest, AResetControlWithoutAPositionIsNotClicked) {
  const std::string unplaced = R"(<script>
(() => {
  const original = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function () {
    const rect = original.call(this);
    if (!this.classList || !this.classList.contains('reset')) return rect;
    return { left: NaN, top: NaN, right: NaN, bottom: NaN, x: NaN, y: NaN, width: 20, height: 10 };
  };
  document.addEventListener('click', (event) => navigator.sendBeacon('/log/page-click?x=' + event.clientX + '&y=' + event.clientY, 'x'), true);
})();
</script>)";
  for (const char* path : {"/search_result", "/search_result/"}) {
    server_.route("GET", path, [unplaced](const httplib::Request&, httplib::Response& response) {
      std::string page = replaced(fixture_text("search_results.html"), "{{DISTANCE}}", "yes");
      page.replace(page.find("<body>"), 6, "<body>" + unplaced);
      response.set_content(page, "text/html; charset=utf-8");
    });
  }
  open_results("咖啡");
  const json result = run_tool("reset_search_filters", json::object());
  EXPECT_EQ(result.at("ok"), false) << result.dump(1);
  EXPECT_EQ(result.at("error"), "filter_reset_not_found");
  // The panel's close control is clicked; the page's corner never is.
  for (const std::string& click : requests_under("/log/page-click")) {
    EXPECT_EQ(click.find("x=0&y=0"), std::string::npos) << click;
  }
}

}  // namespace
}  // namespace norva::sites::xhs
