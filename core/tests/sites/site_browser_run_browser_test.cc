#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../cdp/page_browser_fixture.h"
#include "builtin_site_facts.h"
#include "agent/tools/result_text.h"
#include "site_skill_fixture.h"
#include "sites/site_browser_run.h"
#include "testing/error_text.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The feed fixture package installed as "tiktok" (a site with scrolling
// companions), its page served over HTTPS as fixture.test.
class SiteBrowserRunTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    https_.mount("/pages", stdfs::path(NORVA_FIXTURES_DIR) / "site-skills" / "pages");
    bind_builtin_site_facts();
    PageBrowserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const stdfs::path package = root_.path() / "tiktok";
    stdfs::copy(stdfs::path(NORVA_FIXTURES_DIR) / "site-skills" / "feed", package, stdfs::copy_options::recursive);
    json manifest = json::parse(fs::read_file(package / "manifest.json"));
    manifest["id"] = "tiktok";
    fs::write_file_atomic(package / "manifest.json", manifest.dump(2));
    saved_timing_ = pagination_timing();
    pagination_timing() = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  }

  void TearDown() override { pagination_timing() = saved_timing_; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP fixture.test:443 127.0.0.1:{0},MAP * 127.0.0.1", https_.port()));
    return options;
  }

  void open_feed(const std::string& query = "") {
    page_->navigate("https://fixture.test/pages/feed.html" + query, std::chrono::seconds(15), kNoStop);
  }
  json page_state() const { return page_->evaluate_without_snapshot("window.feedState", kNoStop); }

  // The items the model gets; `why` gets the block after them that says why
  // a list ended short, or null.
  json run(json input, json* why = nullptr) {
    RunSiteBrowserTool tool(page_, nullptr);
    const agent::ToolResult result = tool.call(std::move(input), context_);
    EXPECT_FALSE(result.is_error);
    EXPECT_LE(result.content.size(), 2u);
    if (why != nullptr) {
      *why = result.content.size() > 1 ? json::parse(std::get<agent::TextBlock>(result.content[1]).text) : json();
    }
    return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  SiteSkillsRoot root_;
  norva::testing::TempDir run_dir_;
  agent::ToolContext context_{"run", run_dir_.path()};
  PaginationTiming saved_timing_;
};

TEST_F(SiteBrowserRunTest, ListsAreCollectedAcrossScrollsInFirstSeenOrder) {
  open_feed();
  json why;
  const json five = run({{"site_id", " tiktok "}, {"tool_name", "videoCards"}, {"args", {{"limit", 5}}}}, &why);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_TRUE(why.is_null()) << why.dump();
  EXPECT_EQ(five[0]["video_id"], "101");
  EXPECT_EQ(five[4]["video_id"], "105");

  // Eight cards; the companion reports the end once all are shown, so two
  // idle passes end the collection: 4 reads that grow, 2 that don't.
  open_feed();
  const json all =
      run({{"site_id", "tiktok"}, {"tool_name", "videoCards"}, {"args", {{"viewport_only", false}}}}, &why);
  ASSERT_EQ(all.size(), 8u);
  // Eight of the hundred a limit defaults to: the model learns the feed ended.
  EXPECT_EQ(why, (json{{"reason", "feed_exhausted"}, {"count", 8}, {"limit", 100}}));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["video_id"], std::to_string(101 + i));
  json state = page_state();
  EXPECT_EQ(state["reads"], 6);
  EXPECT_EQ(state["lastArgs"], json({{"limit", 100}, {"viewport_only", false}}));

  // Without an end report it takes four idle passes.
  open_feed("?noend=1");
  EXPECT_EQ(run({{"site_id", "tiktok"}, {"tool_name", "videoCards"}}).size(), 8u);
  state = page_state();
  EXPECT_EQ(state["reads"], 8);
  EXPECT_EQ(state["scrolls"], 7);

  // viewport_only true: one call, arguments unchanged.
  open_feed();
  const json view =
      run({{"site_id", "tiktok"}, {"tool_name", "videoCards"}, {"args", {{"viewport_only", true}, {"limit", 1}}}}, &why);
  EXPECT_EQ(view.size(), 2u);
  // A single reading is no collection: nothing to say of its end.
  EXPECT_TRUE(why.is_null()) << why.dump();
  state = page_state();
  EXPECT_EQ(state["reads"], 1);
  EXPECT_EQ(state["lastArgs"], json({{"limit", 1}, {"viewport_only", true}}));

  // Every run was archived: raw artifacts and the notes.
  EXPECT_TRUE(stdfs::exists(run_dir_.path() / "artifacts" / "001_tiktok_videoCards.json"));
  EXPECT_TRUE(stdfs::exists(run_dir_.path() / "artifacts" / "004_tiktok_videoCards.json"));
  const json notes = json::parse(fs::read_file(run_dir_.path() / "notes.json"));
  ASSERT_EQ(notes.size(), 8u);
  EXPECT_EQ(notes[0]["note_id"], "tiktok:101");
  EXPECT_EQ(notes[0]["title"], "Card 1");
}

TEST_F(SiteBrowserRunTest, CommentsKeepEveryReplyThatAppearedOnTheWay) {
  open_feed();
  json why;
  const json comments = run({{"site_id", "tiktok"}, {"tool_name", "comments"}}, &why);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(why, (json{{"reason", "end_reached"}, {"count", 2}, {"limit", 100}}));
  EXPECT_EQ(comments[0]["comment_id"], "c1");
  ASSERT_EQ(comments[0]["replies"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(comments[0]["replies"][i]["comment_id"], fmt::format("r{}", i));
  EXPECT_EQ(comments[1]["author"], "bob");
}

TEST_F(SiteBrowserRunTest, InputAndToolErrorsEndTheCall) {
  open_feed();
  RunSiteBrowserTool tool(page_, std::make_shared<const std::set<std::string, std::less<>>>(
                                     std::set<std::string, std::less<>>{"tiktok"}));
  const struct {
    json input;
    const char* error;
  } kCases[] = {
      {{{"tool_name", "videoCards"}}, "run_site_browser_tool requires a non-empty `site_id`"},
      {{{"site_id", "dy"}, {"tool_name", "videoCards"}},
       "platform dy is not selected for this task; ask the user to change the source selection"},
      {{{"site_id", "tiktok"}, {"tool_name", " "}}, "run_site_browser_tool requires a non-empty `tool_name`"},
      {{{"site_id", "tiktok"}, {"tool_name", "videoCards"}, {"args", nullptr}},
       "run_site_browser_tool `args` must be an object"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(norva::testing::error_of([&] { tool.call(c.input, context_); }), c.error) << c.input.dump();
  }
  // A paired reading tool that answers with something else than an array.
  EXPECT_EQ(norva::testing::error_of([&] {
              collect_paginated_browser_tool(*page_, "tiktok", "feedSummary", "scrollFeed", std::nullopt, kNoStop);
            }),
            "paginated browser tool tiktok.feedSummary did not return an array");
}

}  // namespace
}  // namespace norva::sites
