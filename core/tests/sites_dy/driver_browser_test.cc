#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/tool_context.h"
#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/page_state.h"
#include "sites/dy/page/search.h"
#include "sites/dy/page/search_submit.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/tools/dy_tools.h"
#include "sites/login_wait.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::dy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json result_json(const agent::ToolResult& result) {
  return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
}

// The Douyin driver on fixture pages, in a Chromium in which www.douyin.com
// is the loopback HTTPS server. Its search page turns the direct search URL
// away, so only the site's own search box reaches the results; the home page
// is whichever page a test puts there, and the account switch of the login
// page is the server's.
class DouyinDriverTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    saved_timing_ = dy_timing();
    DyTiming& timing = dy_timing();
    timing.page_state_poll = 100ms;
    timing.login_poll = 100ms;
    timing.transition_poll = 50ms;
    timing.transition_retry = 50ms;
    timing.search_step_pause = 20ms;
    timing.feed_scroll_pause = 50ms;
    timing.feed_nudge_pause = 50ms;

    const std::filesystem::path fixtures = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "dy";
    const std::string search = fs::read_file(fixtures / "search.html");
    const std::string login = fs::read_file(fixtures / "login.html");
    const auto search_page = [this, search](const httplib::Request&, httplib::Response& response) {
      std::string html = search;
      std::lock_guard lock(mutex_);
      html.replace(html.find("__MODE__"), 8, mode_.dump());
      html.replace(html.rfind("</body>"), 7, page_end_ + "</body>");
      response.set_content(html, "text/html; charset=utf-8");
    };
    https_.route("GET", "/search/cats", search_page);
    https_.route("GET", "/jingxuan", search_page);
    https_.route("GET", "/", [this, search_page, login](const httplib::Request& request, httplib::Response& response) {
      std::string home;
      {
        std::lock_guard lock(mutex_);
        home = home_page_;
      }
      if (home == "login") {
        response.set_content(login, "text/html; charset=utf-8");
      } else if (home == "captcha") {
        response.set_content("<!doctype html><meta charset='utf-8'><title>抖音</title>"
                             "<div id='captcha_container' style='width:300px;height:200px'>拖动滑块完成拼图</div>",
                             "text/html; charset=utf-8");
      } else if (home == "blank") {
        response.set_content("<!doctype html><html><body><div></div></body></html>", "text/html");
      } else {
        search_page(request, response);
      }
    });
    // A result route that never settles: the page stays blank.
    https_.route("GET", "/search/slow", 200, "text/html",
                 "<!doctype html><html><head><script>window.__events = [];"
                 "document.addEventListener('keydown', (e) => window.__events.push(e.key), true);</script></head>"
                 "<body><div></div></body></html>");
    https_.route("GET", "/discover", 200, "text/html; charset=utf-8", login);
    https_.route("GET", "/passport/status", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(json{{"signed_in", signed_in_.load()}}.dump(), "application/json");
    });
    PageBrowserTest::SetUp();
    config_set_value("browser.action_speeds.dy", "instant");
  }

  void TearDown() override { dy_timing() = saved_timing_; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(
        fmt::format("--host-resolver-rules=MAP www.douyin.com 127.0.0.1:{0},MAP * ~NOTFOUND", https_.port()));
    return options;
  }

  void set_mode(json mode) {
    std::lock_guard lock(mutex_);
    mode_ = std::move(mode);
  }
  void set_home(std::string home) {
    std::lock_guard lock(mutex_);
    home_page_ = std::move(home);
  }
  void open(const std::string& path) { page_->navigate("https://www.douyin.com" + path, std::chrono::seconds(60), kNoStop); }

  json events() const { return page_->evaluate_without_snapshot("window.__events", kNoStop); }
  // The keys of the page's events of `type`, all of them sent by the browser.
  std::vector<std::string> trusted_keys(const std::string& type) const {
    std::vector<std::string> keys;
    for (const json& event : events()) {
      if (event.at("type") != type) continue;
      EXPECT_EQ(event.at("trusted"), true) << event.dump();
      keys.push_back(event.at("key"));
    }
    return keys;
  }
  std::size_t search_requests() const {
    std::size_t count = 0;
    for (const auto& request : https_.requests()) count += request.path.rfind("/search/", 0) == 0 ? 1 : 0;
    return count;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  std::mutex mutex_;
  json mode_ = json::object();  // guarded by mutex_
  std::string page_end_;          // guarded by mutex_: markup added at the end of the search page
  std::string home_page_ = "search";  // guarded by mutex_
  std::atomic<bool> signed_in_{false};
  DyTiming saved_timing_;
};

TEST_F(DouyinDriverTest, TheTurnedAwayDirectUrlFallsBackToTypingIntoTheBox) {
  open("/");
  // Alone, the direct URL settles on the feed and is rejected.
  kDouyinPage.navigate(*page_, dy_search_url("cats"), kNoStop);
  const json rejected = dy_wait_for_search_transition(*page_, "cats", 30, kNoStop);
  EXPECT_EQ(rejected.at("reason"), "search_navigation_rejected");
  EXPECT_EQ(rejected.at("observed_url"), "https://www.douyin.com/jingxuan");
  EXPECT_EQ(rejected.at("observed_state").at("query_in_url"), false);
  EXPECT_FALSE(dy_blocked_reason(rejected));

  const json result = dy_submit_search(*page_, "cats", 1, kNoStop);
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("strategy"), "input_type_enter");
  EXPECT_EQ(result.at("url"), "https://www.douyin.com/search/cats?source=input");
  EXPECT_FALSE(result.contains("error"));
  // One trusted key pair per character, then Enter; one trusted click on the box.
  EXPECT_EQ(trusted_keys("keydown"), (std::vector<std::string>{"c", "a", "t", "s", "Enter"}));
  EXPECT_EQ(trusted_keys("keyup"), (std::vector<std::string>{"c", "a", "t", "s", "Enter"}));
  EXPECT_EQ(trusted_keys("click").size(), 1u);
}

TEST_F(DouyinDriverTest, ABoxThatRefusesTypedTextIsFilledByThePage) {
  set_mode({{"refuse_typing", true}});
  open("/");
  const json result = dy_submit_search(*page_, "cats", 1, kNoStop);
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("strategy"), "input_set_value_enter");
  EXPECT_EQ(page_->evaluate_without_snapshot("document.getElementById('box').value", kNoStop), "cats");
}

TEST_F(DouyinDriverTest, ACoveredBoxIsNotClickedAndStillSearches) {
  set_mode({{"cover", true}});
  open("/");
  EXPECT_EQ(kDouyinPage.call_object(*page_, "searchInput", std::nullopt, kNoStop).at("input").at("hit_owned"), false);
  const json result = dy_submit_search(*page_, "cats", 1, kNoStop);
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("strategy"), "input_type_enter");
  EXPECT_TRUE(trusted_keys("mousedown").empty());
  EXPECT_TRUE(trusted_keys("click").empty());
}

TEST_F(DouyinDriverTest, ADirectUrlThatTimesOutEndsTheSubmission) {
  dy_timing().min_transition_wait = 1s;
  open("/");
  const json result = dy_submit_search(*page_, "slow", 1, kNoStop);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("strategy"), "direct_search_url");
  EXPECT_EQ(result.at("error"), "search_navigation_timeout");
  EXPECT_EQ(result.at("state").at("observed_state").at("blank_or_throttled"), true);
  EXPECT_EQ(result.at("url"), "https://www.douyin.com/search/slow?type=general");
  EXPECT_EQ(events(), json::array());  // nothing was typed
}

TEST_F(DouyinDriverTest, SearchCollectsEachWorkOnceAndSkipsTheLiveCard) {
  const json result = dy_search(*page_, "cats", 10, 1, kNoStop);  // from about:blank
  EXPECT_EQ(result.at("ok"), true) << result.dump();
  EXPECT_EQ(result.at("count"), 3);
  std::vector<std::string> ids;
  for (const json& card : result.at("cards")) ids.push_back(card.at("video_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"7500000000000000001", "7500000000000000002", "7500000000000000003"}));
  EXPECT_EQ(result.at("cards")[0].at("title"), "猫咪日常第一集 cats");
  EXPECT_EQ(result.at("url"), "https://www.douyin.com/search/cats?source=input");
  EXPECT_EQ(result.at("reason"), "feed_exhausted");  // 3 of the 10 asked for: the feed has no more
  EXPECT_EQ(result.at("submit").at("strategy"), "input_type_enter");

  // Through the tool: the query trimmed, the count bounded, the answer archived.
  testing::TempDir run_dir;
  const agent::ToolContext context("dy-search-run", run_dir.path());
  const agent::ToolResult tool = new_dy_search_tool(page_)->call({{"query", "  cats "}, {"num", 2}}, context);
  EXPECT_FALSE(tool.is_error);
  const json answer = result_json(tool);
  EXPECT_EQ(answer.at("query"), "cats");
  EXPECT_EQ(answer.at("count"), 2);
  EXPECT_THAT([&] { new_dy_search_tool(page_)->call({{"query", "   "}}, context); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("missing required argument: query")));
}

// A page script that fails in the third scroll of the collection ends it; the
// cards read before come back with the failure instead of being lost.
TEST_F(DouyinDriverTest, AFailureInALaterPassKeepsTheCardsCollected) {
  {
    std::lock_guard lock(mutex_);
    page_end_ = "<script>" +
                fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "feed_breaks_at_third_scroll.js") +
                "</script>";
  }
  const json result = dy_search(*page_, "cats", 10, 1, kNoStop);
  EXPECT_EQ(result.at("ok"), false) << result.dump(2);
  EXPECT_EQ(result.at("reason"), "collection_interrupted");
  EXPECT_NE(result.at("error").get<std::string>().find("the feed broke"), std::string::npos) << result.dump(2);
  std::vector<std::string> ids;
  for (const json& card : result.at("cards")) ids.push_back(card.at("video_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"7500000000000000001", "7500000000000000002", "7500000000000000003"}));
  EXPECT_EQ(result.at("count"), 3);
  EXPECT_EQ(result.at("url"), "https://www.douyin.com/search/cats?source=input");
  EXPECT_EQ(result.at("submit").at("ok"), true);
}

TEST_F(DouyinDriverTest, BlockedAndBlankPagesAnswerBeforeAnySearch) {
  dy_timing().min_transition_wait = 1s;
  const struct {
    const char* home;
    const char* reason;
  } kCases[] = {
      {"login", "login_required"},
      {"captcha", "challenge_required"},
      {"blank", "blank_or_throttled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.home);
    set_home(c.home);
    page_->navigate("about:blank", std::chrono::seconds(60), kNoStop);
    const json result = dy_search(*page_, "cats", 10, 1, kNoStop);
    EXPECT_EQ(result.at("ok"), false);
    EXPECT_EQ(result.at("reason"), c.reason);
    EXPECT_EQ(result.at("count"), 0);
    EXPECT_EQ(result.at("cards"), json::array());
    EXPECT_EQ(result.at("state").at("ok"), true);  // the page's own last state
    EXPECT_FALSE(result.contains("submit"));
  }
  EXPECT_EQ(search_requests(), 0u);
}

TEST_F(DouyinDriverTest, PageAccessGuardsTheTabAndChecksAnswerTypes) {
  EXPECT_THAT([&] { kDouyinPage.probe_page_state(*page_, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("Current page is not Douyin: about:blank")));
  // The page_state tool moves a tab that is elsewhere to the site root.
  testing::TempDir run_dir;
  const agent::ToolContext context("dy-state-run", run_dir.path());
  const agent::ToolResult tool = new_dy_page_state_tool(page_)->call({{"wait_seconds", "soon"}}, context);
  EXPECT_FALSE(tool.is_error);
  const json state = result_json(tool);
  EXPECT_EQ(state.at("url"), "https://www.douyin.com/");
  EXPECT_EQ(state.at("blank_or_throttled"), false);
  EXPECT_THAT([&] { kDouyinPage.call_array(*page_, "pageState", std::nullopt, kNoStop); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StrEq("Douyin page script pageState returned object, expected array")));
}

TEST_F(DouyinDriverTest, TheLoginWaitSeesASignInMadeWhileItWaits) {
  open("/discover");
  EXPECT_EQ(kDouyinPage.probe_page_state(*page_, kNoStop).at("login_required"), true);
  const std::string key = "dy-login-wait-run";
  auto waiting = std::async(std::launch::async, [&] {
    return new_wait_for_douyin_login_tool(page_)->call(json::object(), agent::ToolContext(key, home_.home()));
  });
  ASSERT_TRUE(eventually([&] { return login_waiters(key) == 1; }));
  signed_in_ = true;
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const agent::ToolResult result = waiting.get();
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result_json(result),
            (json{{"logged_in", true}, {"message", "Douyin login detected. Re-run the original tool and continue."}}));
  EXPECT_EQ(login_waiters(key), 0u);
}

TEST_F(DouyinDriverTest, TheLoginWaitTimesOutOnlyAtItsEnd) {
  dy_timing().login_wait = 1500ms;
  open("/discover");
  const auto started = std::chrono::steady_clock::now();
  const json result = wait_for_douyin_login(*page_, "dy-login-timeout-run", "", kNoStop);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(result, (json{{"logged_in", false},
                          {"timed_out", true},
                          {"reason", "login_timeout"},
                          {"message", "Douyin login was not detected within ten minutes. Fail the task."}}));
}

TEST_F(DouyinDriverTest, AHostedBrowserIsNotWaitedOn) {
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto hosted = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                               cdp::BackgroundTab::No);
  const agent::ToolResult result =
      new_wait_for_douyin_login_tool(hosted)->call(json::object(), agent::ToolContext("dy-hosted", home_.home()));
  EXPECT_EQ(result_json(result),
            (json{{"logged_in", false},
                  {"remote_browser", true},
                  {"message", "The hosted Douyin session cannot be signed in by the local user."}}));
  EXPECT_EQ(kDouyinPage.current_url(*hosted, kNoStop), "about:blank");
}

}  // namespace
}  // namespace norva::sites::dy
