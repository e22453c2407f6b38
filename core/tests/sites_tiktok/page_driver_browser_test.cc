#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/tool_context.h"
#include "sites/login_wait.h"
#include "sites/tiktok/page/identity.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/page_state.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/tools/page_tools.h"
#include "tiktok_fixture.h"
#include "util/stop.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDriverRoot[] = "https://www.tiktok.com/";
constexpr char kDriverVideo[] = "https://www.tiktok.com/@ann/video/7301";

std::string driver_result_text(const agent::ToolResult& result) { return std::get<agent::TextBlock>(result.content.at(0)).text; }

// The TikTok page driver and its two page tools on the fixture pages, in a
// Chromium in which www.tiktok.com is the loopback HTTPS server. The waits'
// pauses are shortened; the login wall's three seconds are not.
class TikTokPageDriverTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    route_tiktok_fixtures(https_);
    route_tiktok_sign_in(https_, signed_in_);
    https_.route("GET", "/", 200, "text/html; charset=utf-8",
                 "<!doctype html><title>TikTok</title><main><a href='/@ann/video/7301'>For you: cats</a></main>");
    https_.route("GET", "/blank", 200, "text/html; charset=utf-8", "<!doctype html><html><body></body></html>");
    https_.route("GET", "/@ann/video/7399", 200, "text/html; charset=utf-8",
                 fs::read_file(tiktok_fixtures() / "login.html"));
    // Every read of the page's state throws, as while a document is replaced.
    https_.route("GET", "/replacing", 200, "text/html; charset=utf-8",
                 "<!doctype html><main><a href='/x'>Loading the next page</a></main><script>"
                 "document.querySelector = () => { throw new Error('document is being replaced'); };"
                 "</script>");
    saved_timing_ = tiktok_timing();
    tiktok_timing().page_state_poll = 50ms;
    tiktok_timing().identity_poll = 50ms;
    tiktok_timing().identity_failed_call_pause = 20ms;
    tiktok_timing().login_poll = 200ms;
    PageBrowserTest::SetUp();
  }
  void TearDown() override { tiktok_timing() = saved_timing_; }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(tiktok_host_rules(https_.port()));
    return options;
  }

  void open(const std::string& path) { page_->navigate("https://www.tiktok.com" + path, std::chrono::seconds(60), kNoStop); }
  std::string url() { return kTikTokPage.current_url(*page_, kNoStop); }

  agent::ToolContext context() const { return agent::ToolContext(kRunKey, home_.home() / "run"); }

  static constexpr char kRunKey[] = "tiktok-driver-run";
  testing::FixtureServer https_{testing::Tls::Yes};
  std::shared_ptr<std::atomic<bool>> signed_in_ = std::make_shared<std::atomic<bool>>(false);
  TikTokTiming saved_timing_;
};

TEST_F(TikTokPageDriverTest, TheGuardOpeningAndTypedCallsOfThePageAccess) {
  EXPECT_THAT([&] { kTikTokPage.ensure(*page_, kit::MoveToSite::No, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("Current page is not TikTok: about:blank")));
  EXPECT_THAT([&] { kTikTokPage.probe_page_state(*page_, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("Current page is not TikTok: about:blank")));
  kTikTokPage.ensure(*page_, kit::MoveToSite::Yes, kNoStop);
  EXPECT_EQ(url(), kDriverRoot);

  TikTokOpening opening = open_tiktok_url(*page_, std::string(kDriverVideo) + "#a", kNoStop);
  EXPECT_EQ(opening.previous_url, kDriverRoot);
  EXPECT_TRUE(opening.navigated);
  // The address shown, with another fragment, is not opened again.
  page_->evaluate_without_snapshot("window.__stayed = true; return true;", kNoStop);
  opening = open_tiktok_url(*page_, std::string(kDriverVideo) + "#b", kNoStop);
  EXPECT_EQ(opening.previous_url, std::string(kDriverVideo) + "#a");
  EXPECT_FALSE(opening.navigated);
  EXPECT_EQ(page_->evaluate_without_snapshot("return window.__stayed === true;", kNoStop), true);
  opening = open_tiktok_url(*page_, "https://www.tiktok.com/@ann", kNoStop);
  EXPECT_EQ(opening.previous_url, std::string(kDriverVideo) + "#a");
  EXPECT_TRUE(opening.navigated);
  EXPECT_EQ(page_->evaluate_without_snapshot("return window.__stayed === true;", kNoStop), false);

  EXPECT_EQ(kTikTokPage.probe_page_state(*page_, kNoStop).at("site"), "tiktok");
  EXPECT_FALSE(kTikTokPage.call_array(*page_, "videoCards", std::nullopt, kNoStop).empty());
  EXPECT_THAT([&] { kTikTokPage.call_object(*page_, "videoCards", std::nullopt, kNoStop); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StrEq("TikTok page script videoCards returned array, expected object")));
  EXPECT_THAT([&] { kTikTokPage.call_array(*page_, "pageState", std::nullopt, kNoStop); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StrEq("TikTok page script pageState returned object, expected array")));
}

TEST_F(TikTokPageDriverTest, ThePageStateWaitReturnsUsableOrBlockedPagesAndReportsTheRest) {
  // A page that stays blank ends the wait with its last real state.
  open("/blank");
  json state = read_tiktok_page_state(*page_, 0.5, kNoStop);
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("blank_or_throttled"), true);

  // A challenge is reported at once.
  open("/captcha");
  state = read_tiktok_page_state(*page_, 60, kNoStop);
  EXPECT_EQ(state.at("challenge_required"), true);

  // Reads that keep failing on a live page end at the deadline, as a state.
  open("/replacing");
  state = read_tiktok_page_state(*page_, 0.5, kNoStop);
  EXPECT_EQ(state.at("ok"), false);
  EXPECT_EQ(state.at("reason"), "detect_state_failed");
  EXPECT_EQ(state.at("url"), "https://www.tiktok.com/replacing");
  EXPECT_NE(state.at("error").get<std::string>().find("document is being replaced"), std::string::npos);
  TikTokPageStateTool tool(page_);
  agent::ToolResult result = tool.call({{"wait_seconds", 0.2}}, context());
  EXPECT_TRUE(result.is_error);
  EXPECT_NE(driver_result_text(result).find("\"detect_state_failed\""), std::string::npos);

  // A blocked page is a state, not an error; a tab elsewhere is brought to TikTok.
  open("/login");
  result = tool.call(json::object(), context());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(json::parse(driver_result_text(result)).at("login_required"), true);
  page_->navigate("about:blank", std::chrono::seconds(30), kNoStop);
  result = tool.call(json::object(), context());
  EXPECT_FALSE(result.is_error) << driver_result_text(result);
  EXPECT_EQ(json::parse(driver_result_text(result)).at("url"), kDriverRoot);
}

TEST_F(TikTokPageDriverTest, TheIdentityWaitConfirmsTheEntityAndReportsALoginWallThatStays) {
  open("/");
  TikTokOpening opening = open_tiktok_url(*page_, kDriverVideo, kNoStop);
  json state = wait_for_tiktok_page_identity(*page_, "videoState", "video_id", "7301", 20, opening, kNoStop);
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("video_id"), "7301");

  opening = open_tiktok_url(*page_, "https://www.tiktok.com/@ann/video/7399", kNoStop);
  const auto started = std::chrono::steady_clock::now();
  state = wait_for_tiktok_page_identity(*page_, "videoState", "video_id", "7399", 20, opening, kNoStop);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(state.at("login_required"), true);
  EXPECT_EQ(state.at("video_id"), "7399");

  // Another identity never settles: the wait runs out with what it saw.
  state = wait_for_tiktok_page_identity(*page_, "videoState", "video_id", "7302", 0.5, {kDriverVideo, false}, kNoStop);
  EXPECT_EQ(state.at("reason"), "navigation_timeout");
  EXPECT_EQ(state.at("observed_url"), "https://www.tiktok.com/@ann/video/7399");
  EXPECT_EQ(state.at("observed_state").at("video_id"), "7399");

  // A browser error page lies outside the package's domains, so its state
  // cannot be read: the wait sees a page in transition until it runs out.
  opening = open_tiktok_url(*page_, "https://m.tiktok.com/@ann/video/7301", kNoStop);
  state = wait_for_tiktok_page_identity(*page_, "videoState", "video_id", "7301", 1, opening, kNoStop);
  EXPECT_EQ(state.at("reason"), "navigation_timeout") << state.dump();
  EXPECT_EQ(state.at("observed_state").at("reason"), "page_transition_in_progress");
}

TEST_F(TikTokPageDriverTest, TheLoginWaitAnswersOnceTheUserSignsIn) {
  open("/login-modal");
  ASSERT_EQ(kTikTokPage.probe_page_state(*page_, kNoStop).at("login_required"), true);
  WaitForTikTokLoginTool tool(page_);
  auto waiting = std::async(std::launch::async, [&] { return tool.call({{"timeout_seconds", 120}}, context()); });
  ASSERT_TRUE(eventually([] { return login_waiters(kRunKey) == 1; }));
  signed_in_->store(true);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  const agent::ToolResult result = waiting.get();
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(json::parse(driver_result_text(result)),
            (json{{"logged_in", true}, {"message", "TikTok login detected. Re-run the original tool and continue."}}));
  // The registration ended with the call.
  EXPECT_EQ(login_waiters(kRunKey), 0u);
}

TEST_F(TikTokPageDriverTest, TheLoginWaitTimesOutOnAChallengeAndRefusesAHostedBrowser) {
  tiktok_timing().login_timeout_second = 20ms;
  open("/captcha");
  WaitForTikTokLoginTool tool(page_);
  agent::ToolResult result = tool.call({{"timeout_seconds", 5}}, context());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(json::parse(driver_result_text(result)),
            (json{{"logged_in", false},
                  {"timed_out", true},
                  {"message", "TikTok login was not detected within 10s. Ask the user to sign in in the connected "
                              "browser, then call wait_for_tiktok_login again."}}));

  // The hosted tab is left alone: still blank after the answer.
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto hosted = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                               cdp::BackgroundTab::No);
  result = WaitForTikTokLoginTool(hosted).call(json::object(), context());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(json::parse(driver_result_text(result)),
            (json{{"logged_in", false},
                  {"remote_browser", true},
                  {"message", "Hosted TikTok login is unavailable in this browser session."}}));
  EXPECT_EQ(kTikTokPage.current_url(*hosted, kNoStop), "about:blank");
}

TEST_F(TikTokPageDriverTest, AClosedConnectionEndsEveryWaitWithAnError) {
  open("/login-modal");
  browser_.reset();
  EXPECT_THAT([&] { read_tiktok_page_state(*page_, 30, kNoStop); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StartsWith("TikTok CDP transport closed while waiting for page: ")));
  EXPECT_THAT([&] { wait_for_tiktok_page_identity(*page_, "videoState", "video_id", "7301", 30, {kDriverVideo, false}, kNoStop); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StartsWith("TikTok CDP transport closed during page navigation: ")));
  EXPECT_TRUE(page_->is_disconnected());
}

}  // namespace
}  // namespace norva::sites::tiktok
