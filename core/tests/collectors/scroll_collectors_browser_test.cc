#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "runtime/norva_runtime.h"
#include "sites/dy/page/author.h"
#include "sites/dy/page/search.h"
#include "sites/dy/site_facts.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/page/video.h"
#include "sites/instagram/site_facts.h"
#include "sites/instagram/tools/instagram_tools.h"
#include "sites/linkedin/site_facts.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/instagram/tools/records.h"
#include "sites/site_browser_run.h"
#include "sites/site_definitions.h"
#include "sites/tiktok/page/author_scan.h"
#include "sites/tiktok/page/search.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/page/video_reader.h"
#include "sites/tiktok/tools/site_facts.h"
#include "sites/x/site_facts.h"
#include "sites/x/tools/x_tools.h"
#include "sites/xhs/page/search.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/author_scan.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "sites/xhs/xhs.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/stop.h"

// Every collector that scrolls a list, on a tab the runtime opens as it opens
// a run's tab (in the background), over a fixture list that shows two items
// and loads a third only through an IntersectionObserver once its end comes
// into view: each must collect past the first batch up to its limit of 3.
namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string site_fixture(const std::string& site, const std::string& file) {
  return fs::read_file(stdfs::path(NORVA_FIXTURES_DIR) / "sites" / site / file);
}

void serve_page(testing::FixtureServer& server, const std::string& path, std::string html) {
  server.route("GET", path, [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
    response.set_content(html, "text/html; charset=utf-8");
  });
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

void serve_xhs(testing::FixtureServer& server) {
  // The signed-in home feed with its search box.
  server.mount("/xhs", stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "xhs");
  serve_page(server, "/explore", site_fixture("xhs", "search_composer_trusted.html"));
  for (const char* path : {"/search_result", "/search_result/"}) {
    serve_page(server, path, replaced(site_fixture("xhs", "search_results.html"), "{{DISTANCE}}", "no"));
  }
  // Two cards on the first page, the third on the next.
  server.route("GET", "/api/feed", [](const httplib::Request& request, httplib::Response& response) {
    const int page = std::stoi(request.has_param("page") ? request.get_param_value("page") : "0");
    json cards = json::array();
    for (int i = page * 2; i < std::min(3, page * 2 + 2); ++i) {
      cards.push_back({{"id", fmt::format("66{:022x}", i)}, {"title", fmt::format("coffee {}", i)}, {"likes", "12"}});
    }
    response.set_content(json{{"cards", cards}, {"has_more", page == 0}}.dump(), "application/json");
  });
  std::string profile = site_fixture("xhs", "author_profile.html");
  for (const auto& [placeholder, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"{{VARIANT}}", "plain"}, {"{{TOTAL}}", "3"}, {"{{PAGE}}", "2"}, {"{{SIGNED}}", "in"},
           {"{{DEAD}}", ""}, {"{{LOAD}}", "observer"}}) {
    profile = replaced(profile, placeholder, value);
  }
  serve_page(server, "/user/profile/coffee8", profile);
}

void serve_tiktok(testing::FixtureServer& server) {
  serve_page(server, "/search", site_fixture("tiktok", "search_feed.html"));
  serve_page(server, "/@ann", site_fixture("tiktok", "profile_feed.html"));
  serve_page(server, "/@ann/video/7341", site_fixture("tiktok", "video_comments.html"));
}

void serve_douyin(testing::FixtureServer& server) {
  serve_page(server, "/", replaced(site_fixture("dy", "search.html"), "__MODE__", "{}"));
  serve_page(server, "/search/coffee", site_fixture("dy", "search_feed.html"));
  serve_page(server, "/video/7400000000000000031", site_fixture("dy", "work_comments.html"));
  serve_page(server, "/user/MS4wLjABAAAAcat", site_fixture("dy", "author_feed.html"));
  // A works list that keeps growing as long as it is scrolled.
  serve_page(server, "/user/MS4wLjABAAAAlong",
             replaced(site_fixture("dy", "author_feed.html"), "data-endless=\"no\"", "data-endless=\"yes\""));
}

void serve_instagram(testing::FixtureServer& server) {
  serve_page(server, "/explore/search/keyword/", site_fixture("instagram", "keyword_feed.html"));
  serve_page(server, "/p/CoffeeP01/", site_fixture("instagram", "post_comments.html"));
  serve_page(server, "/tea.master/", site_fixture("instagram", "profile_feed.html"));
}

void serve_x(testing::FixtureServer& server) {
  serve_page(server, "/home", site_fixture("x", "timeline_feed.html"));
  serve_page(server, "/alice/status/4101", site_fixture("x", "replies_feed.html"));
  serve_page(server, "/notifications", site_fixture("x", "notifications_feed.html"));
  serve_page(server, "/me/followers", site_fixture("x", "followers_feed.html"));
}

void serve_linkedin(testing::FixtureServer& server) {
  serve_page(server, "/search/results/people/", site_fixture("linkedin", "search_feed.html"));
  serve_page(server, "/feed/update/urn:li:activity:7101/", site_fixture("linkedin", "post_comments.html"));
}

using Page = std::shared_ptr<cdp::PageSession>;

// The answer of a tool that answers with one JSON text block.
json tool_answer(const agent::ToolResult& result) {
  return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
}

// Calls the tool `name` of a site's tool list with `input`, as a run does.
template <typename Tools>
json call_tool(const Tools& tools, std::string_view name, const json& input, const agent::ToolContext& context) {
  for (const auto& tool : tools) {
    if (tool->name() != name) continue;
    return tool_answer(tool->call(tool->prepare_input(input).value_or(input), context));
  }
  ADD_FAILURE() << "no tool " << name;
  return json::object();
}

// A list read through the site's browser tools as the X, Instagram and
// LinkedIn tools read them: paginated, with the tool's scrolling companion.
// The result as those tools report it: the items, and the reason when the
// list ended below the limit.
json paginated(const Page& page, const agent::ToolContext& context, const char* site, const char* url,
               const char* tool, json args) {
  page->navigate(url, std::chrono::seconds(30), kNoStop);
  const sites::PaginatedList list = sites::run_paginated_browser_list(page, context, site, tool, args, true);
  json result = {{"items", list.items}};
  if (!list.reason.empty()) result["reason"] = list.reason;
  return result;
}

struct ScrollCollector {
  const char* name;
  // The site's hosts, all served by the fixture server.
  std::vector<std::string> hosts;
  void (*serve)(testing::FixtureServer&);
  // Collects up to `limit` on the run's tab; the result as the collector's
  // tool or driver gives it.
  json (*collect)(const Page&, const agent::ToolContext&, int limit);
  // Where the result holds the items, and the reason of a list that ended
  // below the limit.
  const char* items_at;
  const char* reason_at;
  const char* end_reason;
  // Text that only the lazily loaded third item carries.
  const char* third;
};

const ScrollCollector kCollectors[] = {
    {"XhsSearchCards", {"www.xiaohongshu.com"}, serve_xhs,
     [](const Page& page, const agent::ToolContext&, int limit) {
       sites::xhs::XhsPageContext context;
       context.page = page;
       return sites::xhs::xhs_search(context, {.query = "coffee", .max_cards = static_cast<std::uint64_t>(limit)}, kNoStop);
     },
     "/cards", "/reason", "feed_exhausted", "coffee 2"},
    {"XhsAuthorGrid", {"www.xiaohongshu.com"}, serve_xhs,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       sites::xhs::XhsToolState state;
       state.page = page;
       const std::vector<std::shared_ptr<agent::AgentTool>> tools = {
           std::make_shared<sites::xhs::AuthorScanTool>(state)};
       return call_tool(tools, "author_scan", {{"author_id", "coffee8"}, {"preview", true}, {"num_notes", limit}},
                        context);
     },
     "/profile/note_cards", "/reason", "feed_exhausted", "/explore/n3"},
    {"TikTokSearch", {"www.tiktok.com"}, serve_tiktok,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::tiktok::search_tiktok(*page, "coffee", 20, limit, kNoStop);
     },
     "/cards", "/reason", "feed_exhausted", "7323"},
    {"TikTokAuthorGrid", {"www.tiktok.com"}, serve_tiktok,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::tiktok::scan_tiktok_author(limit, *page, "ann", 20, kNoStop);
     },
     "/profile/video_cards", "/reason", "feed_exhausted", "7333"},
    {"TikTokComments", {"www.tiktok.com"}, serve_tiktok,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::tiktok::read_tiktok_video(*page, "https://www.tiktok.com/@ann/video/7341", 20, limit, false, kNoStop);
     },
     "/entity/top_comments", "/comments_reason", "end_reached", "Third one"},
    {"DouyinSearch", {"www.douyin.com"}, serve_douyin,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::dy::dy_search(*page, "coffee", limit, 20, kNoStop);
     },
     "/cards", "/reason", "feed_exhausted", "7500000000000000023"},
    {"DouyinComments", {"www.douyin.com"}, serve_douyin,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::dy::read_douyin_video(*page, "https://www.douyin.com/video/7400000000000000031", 20,
                                           static_cast<std::uint64_t>(limit), false, kNoStop);
     },
     "/entity/top_comments", "/comments_reason", "end_reached", "第三条评论"},
    {"DouyinAuthorGrid", {"www.douyin.com"}, serve_douyin,
     [](const Page& page, const agent::ToolContext&, int limit) {
       return sites::dy::scan_douyin_author(*page, "MS4wLjABAAAAcat", limit, 20, kNoStop);
     },
     "/profile/video_cards", "/reason", "feed_exhausted", "7400000000000000013"},
    {"InstagramSearch", {"www.instagram.com"}, serve_instagram,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       for (const auto& tool : sites::instagram::instagram_tools(page)) {
         if (tool->name() != "search") continue;
         const agent::ToolResult result = tool->call({{"query", "coffee"}, {"preview", true}, {"num", limit}}, context);
         return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
       }
       return json::object();
     },
     "/results", "/reason", "feed_exhausted", "CoffeeP03"},
    {"InstagramProfileGrid", {"www.instagram.com"}, serve_instagram,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return call_tool(sites::instagram::instagram_tools(page), "profile",
                        {{"profile", "tea.master"}, {"num", limit}, {"wait_seconds", 10}}, context);
     },
     "/posts", "/reason", "feed_exhausted", "TeaGrid03"},
    {"InstagramComments", {"www.instagram.com"}, serve_instagram,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       page->navigate("https://www.instagram.com/p/CoffeeP01/", std::chrono::seconds(30), kNoStop);
       const sites::PaginatedList list = sites::instagram::collect_instagram_comment_list(page, context, limit);
       return sites::instagram::instagram_post_record("CoffeeP01", {{"ok", true}}, list.items, "", list.reason);
     },
     "/comments", "/comments_reason", "end_reached", "Third comment"},
    {"XTimeline", {"x.com"}, serve_x,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return call_tool(sites::x::x_tools(page), "home", {{"num", limit}, {"wait_seconds", 10}}, context);
     },
     "/results", "/reason", "feed_exhausted", "Third post"},
    {"XNotifications", {"x.com"}, serve_x,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return call_tool(sites::x::x_tools(page), "notifications", {{"num", limit}, {"wait_seconds", 10}}, context);
     },
     "/results", "/reason", "feed_exhausted", "the third notice"},
    {"XFollowers", {"x.com"}, serve_x,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       page->navigate("https://x.com/me/followers", std::chrono::seconds(30), kNoStop);
       return call_tool(sites::x::x_tools(page), "followers", {{"num", limit}, {"wait_seconds", 10}}, context);
     },
     "/results", "/reason", "feed_exhausted", "thirdfan"},
    {"XReplies", {"x.com"}, serve_x,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return paginated(page, context, "x", "https://x.com/alice/status/4101", "comments", {{"limit", limit}});
     },
     "/items", "/reason", "end_reached", "Third reply"},
    {"LinkedInResults", {"www.linkedin.com"}, serve_linkedin,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return tool_answer(sites::linkedin::new_linkedin_search_tool(page)->call(
           {{"query", "coffee"}, {"num", limit}, {"wait_seconds", 10}}, context));
     },
     "/results", "/reason", "feed_exhausted", "Cat Cup"},
    {"LinkedInComments", {"www.linkedin.com"}, serve_linkedin,
     [](const Page& page, const agent::ToolContext& context, int limit) {
       return paginated(page, context, "linkedin", "https://www.linkedin.com/feed/update/urn:li:activity:7101/",
                        "comments", {{"limit", limit}});
     },
     "/items", "/reason", "end_reached", "Third comment"},
};

void PrintTo(const ScrollCollector& collector, std::ostream* out) { *out << collector.name; }

// A tab the runtime opens as it opens a run's, in a browser where the
// param's hosts are the fixture server, which its `serve` set up.
template <typename Param>
class CollectorTabTest : public ::testing::TestWithParam<Param> {
 protected:
  using ::testing::TestWithParam<Param>::GetParam;

  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    saved_xhs_ = sites::xhs::xhs_timing();
    saved_tiktok_ = sites::tiktok::tiktok_timing();
    saved_dy_ = sites::dy::dy_timing();
    saved_pagination_ = sites::pagination_timing();
    shorten_pauses();
    for (const char* site : {"xhs", "tiktok", "dy", "instagram", "x", "linkedin", "other"}) {
      config_set_value(fmt::format("browser.action_speeds.{}", site), "instant");
    }
    // The sites' facts (their lists' scrolling companions) as start-up binds them.
    sites::bind_site_facts("instagram", sites::instagram::instagram_site_facts());
    sites::bind_site_facts("x", sites::x::x_site_facts());
    sites::bind_site_facts("linkedin", sites::linkedin::linkedin_site_facts());
    sites::bind_site_facts("tiktok", sites::tiktok::tiktok_site_facts());
    sites::bind_site_facts("dy", sites::dy::douyin_site_facts());
    // Block scans read the page with OCR; a blank recogniser stands in.
    sites::kit::set_page_text_recognizer([](std::string_view, unsigned) { return std::string(); });

    GetParam().serve(server_);
    std::string rules = "--host-resolver-rules=";
    for (const std::string& host : GetParam().hosts) rules += fmt::format("MAP {} 127.0.0.1:{},", host, server_.port());
    testing::ChromiumOptions options;
    options.extra_args.push_back(rules + "MAP * ~NOTFOUND");
    browser_.emplace(options);
    cdp_url_.emplace("NORVA_CDP_URL", fmt::format("http://127.0.0.1:{}", browser_->port()));

    runtime_ = runtime::NorvaRuntime::create(runtime::RuntimeSettings{});
    auto admitted = runtime_->run_limit()->try_admit();
    ASSERT_TRUE(std::holds_alternative<runtime::BrowserRunSlot>(admitted));
    slot_.emplace(std::move(std::get<runtime::BrowserRunSlot>(admitted)));
    lease_ = runtime_->acquire_browser_run(*slot_, "collector", "about:blank",
                                           runtime::ChromeConnectOptions::from_config(), kNoStop);
  }

  void TearDown() override {
    sites::kit::set_page_text_recognizer({});
    sites::xhs::xhs_timing() = saved_xhs_;
    sites::tiktok::tiktok_timing() = saved_tiktok_;
    sites::dy::dy_timing() = saved_dy_;
    sites::pagination_timing() = saved_pagination_;
  }

  static void shorten_pauses() {
    auto& xhs = sites::xhs::xhs_timing();
    xhs.search_state_min_wait = 1500ms;
    xhs.feed_scroll_pause = 50ms;
    xhs.more_cards_poll = 100ms;
    xhs.more_cards_wait = 1500ms;
    xhs.login_state_wait = 1500ms;
    xhs.author_grid_scroll_pause = 300ms;
    auto& tiktok = sites::tiktok::tiktok_timing();
    tiktok.page_state_poll = tiktok.identity_poll = tiktok.search_poll = 50ms;
    tiktok.search_scroll_pause = tiktok.author_scroll_pause = tiktok.comment_scroll_pause = 300ms;
    tiktok.detail_poll = tiktok.comment_activation_poll = 50ms;
    tiktok.video_identity_min_wait = 3s;
    tiktok.video_detail_max_wait = 1s;
    auto& dy = sites::dy::dy_timing();
    dy.page_state_poll = dy.transition_poll = dy.identity_poll = 100ms;
    dy.min_transition_wait = 5s;
    dy.feed_scroll_pause = dy.feed_nudge_pause = dy.comment_scroll_pause = 300ms;
    dy.detail_poll = 50ms;
    sites::pagination_timing() = {300ms, 300ms};
  }

  agent::ToolContext context() const { return agent::ToolContext("collectors-run", home_.home() / "run"); }

  // What run_site_browser_tool gives the model: its text blocks.
  std::vector<json> run_site_browser_tool(const std::string& url, const std::string& site, const std::string& tool,
                                          const json& args) {
    lease_.session->navigate(url, std::chrono::seconds(30), kNoStop);
    sites::RunSiteBrowserTool run(lease_.session, nullptr);
    const agent::ToolResult result =
        run.call({{"site_id", site}, {"tool_name", tool}, {"args", args}}, context());
    std::vector<json> blocks;
    for (const auto& block : result.content) blocks.push_back(json::parse(std::get<agent::TextBlock>(block).text));
    return blocks;
  }

  testing::TempHome home_;
  testing::FixtureServer server_{testing::Tls::Yes};
  std::optional<testing::ChromiumBrowser> browser_;
  std::optional<testing::ScopedEnv> cdp_url_;
  std::shared_ptr<runtime::NorvaRuntime> runtime_;
  std::optional<runtime::BrowserRunSlot> slot_;
  runtime::PageLease lease_;
  sites::xhs::XhsTiming saved_xhs_;
  sites::tiktok::TikTokTiming saved_tiktok_;
  sites::dy::DyTiming saved_dy_;
  sites::PaginationTiming saved_pagination_;
};

using ScrollCollectorTest = CollectorTabTest<ScrollCollector>;

json at(const json& result, const char* pointer) {
  const json::json_pointer where(pointer);
  return result.contains(where) ? result.at(where) : json();
}

TEST_P(ScrollCollectorTest, CollectsPastTheFirstBatchUpToItsLimit) {
  const json result = GetParam().collect(lease_.session, context(), 3);
  const json items = at(result, GetParam().items_at);
  ASSERT_TRUE(items.is_array()) << result.dump(1);
  EXPECT_EQ(items.size(), 3u) << result.dump(1);
  EXPECT_NE(items.dump().find(GetParam().third), std::string::npos) << result.dump(1);
  EXPECT_TRUE(at(result, GetParam().reason_at).is_null() || at(result, GetParam().reason_at) == "")
      << result.dump(1);
}

// The list has three items in all: asked for four, the result says it ended.
TEST_P(ScrollCollectorTest, SaysWhenTheListEndedBelowItsLimit) {
  const json result = GetParam().collect(lease_.session, context(), 4);
  const json items = at(result, GetParam().items_at);
  ASSERT_TRUE(items.is_array()) << result.dump(1);
  EXPECT_EQ(items.size(), 3u) << result.dump(1);
  EXPECT_EQ(at(result, GetParam().reason_at), GetParam().end_reason) << result.dump(1);
}

INSTANTIATE_TEST_SUITE_P(EveryScrollingList, ScrollCollectorTest, ::testing::ValuesIn(kCollectors),
                         [](const ::testing::TestParamInfo<ScrollCollector>& info) { return info.param.name; });

// The author's works list that still grows when the collection's time runs
// out: the scan says the deadline cut it, not that the author has no more.
class DouyinAuthorDeadlineTest : public ScrollCollectorTest {};

TEST_P(DouyinAuthorDeadlineTest, AGridStillGrowingWhenTheTimeRunsOutSaysTheDeadlineCutIt) {
  const json result = sites::dy::scan_douyin_author(*lease_.session, "MS4wLjABAAAAlong", 100, 5, kNoStop);
  EXPECT_EQ(result.value("ok", false), true) << result.dump(1);
  const std::size_t read = at(result, "/profile/video_cards").size();
  EXPECT_GT(read, 2u) << result.dump(1);
  EXPECT_LT(read, 100u);
  EXPECT_EQ(at(result, "/reason"), "deadline_reached") << result.dump(1);
}

INSTANTIATE_TEST_SUITE_P(DouyinAuthor, DouyinAuthorDeadlineTest,
                         ::testing::Values(ScrollCollector{"DouyinAuthorGrid", {"www.douyin.com"}, serve_douyin,
                                                           nullptr, "", "", "", ""}),
                         [](const ::testing::TestParamInfo<ScrollCollector>& info) { return info.param.name; });

// Feeds laid out in a panel of their own that scrolls (the window does not),
// whose class names say nothing of scrolling: the search "coffee" shows the
// panel as the sites do, the search "stuck" the same panel with its overflow
// hidden, so that nothing can scroll it, and the search "body" the list with
// the page's <body> as what scrolls (the document itself does not).
std::string panel_page(const std::string& site, const std::string& query) {
  const std::string page = site_fixture(site, "search_pane.html");
  if (query == "stuck") return replaced(page, "overflow-y:auto", "overflow-y:hidden");
  if (query == "body") {
    return replaced(replaced(page, R"( style="height:calc(100vh - 72px);overflow-y:auto")", ""), "</style>",
                    "html{height:100%;overflow:hidden}body{height:100%;overflow-y:auto}</style>");
  }
  return page;
}

void serve_tiktok_panels(testing::FixtureServer& server) {
  server.route("GET", "/search", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(panel_page("tiktok", request.get_param_value("q")), "text/html; charset=utf-8");
  });
}

void serve_douyin_panels(testing::FixtureServer& server) {
  serve_page(server, "/", replaced(site_fixture("dy", "search.html"), "__MODE__", "{}"));
  for (const char* query : {"coffee", "stuck", "body"}) {
    serve_page(server, std::string("/search/") + query, panel_page("dy", query));
  }
}

void serve_linkedin_panels(testing::FixtureServer& server) {
  server.route("GET", "/search/results/people/", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(panel_page("linkedin", request.get_param_value("keywords")), "text/html; charset=utf-8");
  });
}

struct PanelFeed {
  const char* name;
  std::vector<std::string> hosts;
  void (*serve)(testing::FixtureServer&);
  // The site's search tool (as its command runs it) for `query`, up to
  // `limit`; where its result holds the items and the reason.
  json (*search)(const Page&, const agent::ToolContext&, const std::string& query, int limit);
  const char* items_at;
  const char* reason_at;
  // What a task reads instead: the results page of `query` and the skill's
  // list tool.
  std::string (*address)(const std::string& query);
  const char* site;
  const char* tool;
};

const PanelFeed kPanelFeeds[] = {
    {"TikTokSearch", {"www.tiktok.com"}, serve_tiktok_panels,
     [](const Page& page, const agent::ToolContext&, const std::string& query, int limit) {
       return sites::tiktok::search_tiktok(*page, query, 20, limit, kNoStop);
     },
     "/cards", "/reason", [](const std::string& query) { return "https://www.tiktok.com/search?q=" + query; },
     "tiktok", "videoCards"},
    {"DouyinSearch", {"www.douyin.com"}, serve_douyin_panels,
     [](const Page& page, const agent::ToolContext&, const std::string& query, int limit) {
       return sites::dy::dy_search(*page, query, limit, 20, kNoStop);
     },
     "/cards", "/reason", [](const std::string& query) { return "https://www.douyin.com/search/" + query; },
     "dy", "videoCards"},
    {"LinkedInSearch", {"www.linkedin.com"}, serve_linkedin_panels,
     [](const Page& page, const agent::ToolContext& context, const std::string& query, int limit) {
       return tool_answer(sites::linkedin::new_linkedin_search_tool(page)->call(
           {{"query", query}, {"num", limit}, {"wait_seconds", 10}}, context));
     },
     "/results", "/reason",
     [](const std::string& query) { return "https://www.linkedin.com/search/results/people/?keywords=" + query; },
     "linkedin", "searchResults"},
};

void PrintTo(const PanelFeed& feed, std::ostream* out) { *out << feed.name; }

using PanelFeedTest = CollectorTabTest<PanelFeed>;

// In its own panel, or with the page's <body> as what scrolls, the feed is
// collected to the limit by the search and by a task's list tool.
TEST_P(PanelFeedTest, TheSearchAndATaskCollectAFeedInItsOwnPanelOrTheBodyToTheLimit) {
  for (const std::string query : {"coffee", "body"}) {
    SCOPED_TRACE(query);
    const json result = GetParam().search(lease_.session, context(), query, 3);
    const json items = at(result, GetParam().items_at);
    ASSERT_TRUE(items.is_array()) << result.dump(1);
    EXPECT_EQ(items.size(), 3u) << result.dump(1);
    EXPECT_TRUE(at(result, GetParam().reason_at).is_null() || at(result, GetParam().reason_at) == "")
        << result.dump(1);

    // A full list reaches the model as the bare array, as ever.
    const std::vector<json> blocks =
        run_site_browser_tool(GetParam().address(query), GetParam().site, GetParam().tool, {{"limit", 3}});
    ASSERT_EQ(blocks.size(), 1u) << json(blocks).dump(1);
    ASSERT_TRUE(blocks[0].is_array()) << blocks[0].dump(1);
    EXPECT_EQ(blocks[0].size(), 3u) << blocks[0].dump(1);
  }
}

// Asked for four of the three, the search says the feed ended, and the model
// gets the array and a block that says why it is short.
TEST_P(PanelFeedTest, AFeedThatEndedBelowTheLimitSaysSo) {
  const json result = GetParam().search(lease_.session, context(), "coffee", 4);
  EXPECT_EQ(at(result, GetParam().items_at).size(), 3u) << result.dump(1);
  EXPECT_EQ(at(result, GetParam().reason_at), "feed_exhausted") << result.dump(1);

  const std::vector<json> blocks =
      run_site_browser_tool(GetParam().address("coffee"), GetParam().site, GetParam().tool, {{"limit", 4}});
  ASSERT_EQ(blocks.size(), 2u) << json(blocks).dump(1);
  EXPECT_EQ(blocks[0].size(), 3u) << blocks[0].dump(1);
  EXPECT_EQ(blocks[1], (json{{"reason", "feed_exhausted"}, {"count", 3}, {"limit", 4}}));
}

// A panel nothing can scroll is no feed that ended.
TEST_P(PanelFeedTest, APanelThatCannotScrollSaysTheScrollHadNoEffect) {
  const json result = GetParam().search(lease_.session, context(), "stuck", 3);
  EXPECT_EQ(at(result, GetParam().items_at).size(), 2u) << result.dump(1);
  EXPECT_EQ(at(result, GetParam().reason_at), "scroll_had_no_effect") << result.dump(1);

  const std::vector<json> blocks =
      run_site_browser_tool(GetParam().address("stuck"), GetParam().site, GetParam().tool, {{"limit", 3}});
  ASSERT_EQ(blocks.size(), 2u) << json(blocks).dump(1);
  EXPECT_EQ(blocks[0].size(), 2u) << blocks[0].dump(1);
  EXPECT_EQ(blocks[1], (json{{"reason", "scroll_had_no_effect"}, {"count", 2}, {"limit", 3}}));
}

INSTANTIATE_TEST_SUITE_P(FeedsInTheirOwnPanel, PanelFeedTest, ::testing::ValuesIn(kPanelFeeds),
                         [](const ::testing::TestParamInfo<PanelFeed>& info) { return info.param.name; });

}  // namespace
}  // namespace norva
