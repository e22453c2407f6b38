#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/tools/tool_context.h"
#include "sites/login_wait.h"
#include "sites/site_browser_run.h"
#include "sites/site_definitions.h"
#include "sites/x/site_facts.h"
#include "sites/x/x.h"
#include "sites/x/tools/x_tools.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "x_page_fixture.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRunId = "x-tools-test";

// The X tools against one page application that draws every X route the way
// X does (sidebar links and tabs change the page without loading one), in a
// real Chromium where x.com is the loopback fixture server. The test decides
// through the server whether the account is signed in, whether the Following
// tab swaps its timeline and whether notifications are empty; the page
// reports every click with event.isTrusted.
class XToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    // The site's facts (its lists' scrolling companions) as start-up binds them.
    bind_site_facts(kXSiteId, x_site_facts());
    poll_timing().interval = 100ms;
    pagination_timing() = {50ms, 50ms};
    const std::filesystem::path folder = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string app = fs::read_file(folder / "app.html");
    for (const char* path : {"/home", "/notifications", "/me", "/me/verified_followers", "/me/followers",
                             "/me/following", "/i/flow/login"}) {
      server_.route("GET", path, [app](const httplib::Request&, httplib::Response& response) {
        response.set_content(app, "text/html; charset=utf-8");
      });
    }
    for (const auto& [path, file] :
         {std::pair{"/captcha_gate", "challenge.html"}, {"/ratelimited", "rate_limited.html"}}) {
      const std::string html = fs::read_file(folder / file);
      server_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/fixture/state", [this](const httplib::Request&, httplib::Response& response) {
      const json state = {{"signed_in", signed_in_.load()},
                          {"stale_following", stale_following_.load()},
                          {"blank_on_switch", blank_on_switch_.load()},
                          {"empty_notifications", empty_notifications_.load()}};
      response.set_content(state.dump(), "application/json");
    });
    server_.route("GET", "/fixture/log", 200, "text/plain", "");

    testing::ChromiumOptions options;
    options.extra_args.push_back(x_host_rules(server_.port()));
    browser_ = std::make_unique<testing::ChromiumBrowser>(options);
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    page_ = cdp::open_run_like_tab(connection_, *client_);
    target_id_ = page_->target_id();
    session_id_ = page_->client(kNoStop).session_id.value();
    page_->send("Emulation.setDeviceMetricsOverride",
                {{"width", 1000}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}}, kNoStop);
  }

  void open(const std::string& path) { page_->navigate("https://x.com" + path, std::chrono::seconds(30), kNoStop); }

  std::shared_ptr<agent::AgentTool> tool(std::string_view name, std::shared_ptr<cdp::PageSession> page = nullptr) {
    for (auto& candidate : x_tools(page ? page : page_)) {
      if (candidate->name() == name) return candidate;
    }
    return nullptr;
  }

  struct Answer {
    json value;
    bool is_error = false;
  };
  Answer run(std::string_view name, const json& input, std::shared_ptr<cdp::PageSession> page = nullptr) {
    const agent::ToolResult result = tool(name, std::move(page))->call(input, agent::ToolContext(kRunId, run_.path()));
    return {json::parse(std::get<agent::TextBlock>(result.content.at(0)).text), result.is_error};
  }

  // The clicks the page saw, as "label trusted".
  std::vector<std::string> clicks() const { return x_fixture_clicks(server_); }

  // Page loads of a path (the page's own link clicks load nothing).
  std::size_t loads(std::string_view path) const {
    const auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
  }

  static std::vector<std::string> ids_of(const json& records, const char* key = "id") {
    std::vector<std::string> ids;
    for (const json& record : records) ids.push_back(record.at(key).get<std::string>());
    return ids;
  }

  testing::TempHome home_;
  testing::TempDir run_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  testing::ScopedEnv login_mode_{"NORVA_REMOTE_LOGIN_MODE"};
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> stale_following_{false};
  std::atomic<bool> blank_on_switch_{false};
  std::atomic<bool> empty_notifications_{false};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  std::string target_id_;
  std::string session_id_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

TEST_F(XToolsTest, HomeReadsTheShownTabWithoutAClickAndSwitchesWithOneTrustedClick) {
  // For you is selected already: no click, and the lazy timeline is read to its end.
  const Answer shown = run("home", json::object());
  ASSERT_FALSE(shown.is_error) << shown.value.dump(2);
  EXPECT_EQ(shown.value.at("tab"), "For you");
  EXPECT_EQ(shown.value.at("tabs"), json({"For you", "Following"}));
  EXPECT_EQ(ids_of(shown.value.at("results")), (std::vector<std::string>{"4001", "4002", "4003", "4004", "4005"}));
  EXPECT_EQ(shown.value.at("count"), 5);
  EXPECT_EQ(shown.value.at("url"), "https://x.com/home");
  EXPECT_TRUE(clicks().empty());

  // Following: one trusted tab click; the old timeline stays a moment, and
  // the read waits for the new one.
  const Answer following = run("home", {{"tab", "  FOLLOW-ING "}, {"num", 2}});
  ASSERT_FALSE(following.is_error) << following.value.dump(2);
  EXPECT_EQ(following.value.at("tab"), "Following");
  EXPECT_EQ(ids_of(following.value.at("results")), (std::vector<std::string>{"5001", "5002"}));
  EXPECT_EQ(clicks(), std::vector<std::string>{"Following true"});

  // An unusable tab fails before the page is touched.
  for (const json& tab : {json(""), json("   "), json(std::string(41, 'a'))}) {
    EXPECT_EQ(testing::error_of([&] { run("home", {{"tab", tab}}); }),
              "tab must be a non-empty home tab label of at most 40 characters");
  }

  // The command runs the same tool and keeps its call records.
  bind_x_site();
  const SiteToolSpec* command = nullptr;
  for (const SiteToolSpec& candidate : site_definition("x")->commands) {
    if (candidate.subcommand == "home") command = &candidate;
  }
  ASSERT_NE(command, nullptr);
  const json record = command->handler(page_, {{"num", 1}}, {})({});
  EXPECT_EQ(record.at("data").at("count"), 1) << record.dump(2);
  const std::filesystem::path run_dir = record.at("run_dir").get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(run_dir / "tool.json")) << run_dir;
  EXPECT_TRUE(std::filesystem::exists(run_dir / "output.json")) << run_dir;
}

TEST_F(XToolsTest, ATabSwitchSettlesOnlyOnANewFirstPostOrAfterABlankTimeline) {
  // The Following tab keeps showing the old first post: never settled.
  stale_following_ = true;
  const Answer stale = run("home", {{"tab", "following"}, {"wait_seconds", 1}});
  EXPECT_TRUE(stale.is_error);
  EXPECT_EQ(stale.value.at("reason"), "results") << stale.value.dump(2);
  EXPECT_EQ(stale.value.at("state").at("ok"), false);
  EXPECT_EQ(stale.value.at("count"), 0);
  EXPECT_EQ(clicks(), std::vector<std::string>{"Following true"});

  // The same first post after the timeline went blank is the new timeline,
  // also when the blank lasts one animation frame, far less than a poll.
  blank_on_switch_ = true;
  const Answer swapped = run("home", {{"tab", "following"}, {"num", 1}});
  ASSERT_FALSE(swapped.is_error) << swapped.value.dump(2);
  EXPECT_EQ(swapped.value.at("tab"), "Following");
  EXPECT_EQ(ids_of(swapped.value.at("results")), std::vector<std::string>{"4001"});
}

TEST_F(XToolsTest, NotificationsOpenThroughTheSidebarAndSwitchTabsByClicks) {
  open("/home");
  const Answer mentions = run("notifications", {{"tab", " Men-tions "}});
  ASSERT_FALSE(mentions.is_error) << mentions.value.dump(2);
  EXPECT_EQ(mentions.value.at("tab"), "Mentions");
  EXPECT_EQ(mentions.value.at("actor"), "me");
  EXPECT_EQ(ids_of(mentions.value.at("results")), std::vector<std::string>{"6001"});
  EXPECT_EQ(loads("/notifications"), 0u);
  EXPECT_EQ(clicks(), (std::vector<std::string>{"Notifications true", "Mentions true"}));

  // Back to All, on a page whose list is empty now: an empty read is a read.
  empty_notifications_ = true;
  const Answer empty = run("notifications", json::object());
  ASSERT_FALSE(empty.is_error) << empty.value.dump(2);
  EXPECT_EQ(empty.value.at("tab"), "All");
  EXPECT_EQ(empty.value.at("count"), 0);
  EXPECT_EQ(empty.value.at("results"), json::array());
  EXPECT_EQ(loads("/notifications"), 0u);

  EXPECT_EQ(testing::error_of([&] { run("notifications", {{"tab", "likes"}}); }), "tab must be all or mentions");
}

TEST_F(XToolsTest, FollowersWalkProfileCountLinkAndTabOrReportNoActor) {
  open("/home");
  const Answer read = run("followers", json::object());
  ASSERT_FALSE(read.is_error) << read.value.dump(2);
  EXPECT_EQ(read.value.at("username"), "me");
  EXPECT_EQ(ids_of(read.value.at("results"), "username"), std::vector<std::string>{"kim"});
  EXPECT_EQ(read.value.at("url"), "https://x.com/me/followers");
  EXPECT_EQ(clicks(), (std::vector<std::string>{"Profile true", "2 Followers true", "Followers true"}));
  EXPECT_EQ(loads("/me") + loads("/me/verified_followers") + loads("/me/followers"), 0u);

  // Signed out: nobody to read the followers of, and no followers address
  // is opened.
  signed_in_ = false;
  open("/home");
  const Answer nobody = run("followers", {{"wait_seconds", 1}});
  EXPECT_TRUE(nobody.is_error);
  EXPECT_EQ(nobody.value.at("reason"), "actor_not_found");
  EXPECT_EQ(nobody.value.at("state"), (json{{"ok", false}, {"status", "actor_not_found"}}));
  EXPECT_EQ(loads("/me/followers"), 0u);
}

TEST_F(XToolsTest, HoverReadsTheCardAndClosesItOverTheHomeLink) {
  open("/home");
  const Answer card = run("hover", {{"profile", "@Bob"}});
  ASSERT_FALSE(card.is_error) << card.value.dump(2);
  EXPECT_EQ(card.value.at("username"), "bob");
  EXPECT_EQ(card.value.at("display_name"), "Bob");
  EXPECT_EQ(card.value.at("bio"), "bob writes about mornings");
  EXPECT_EQ(card.value.at("followers_count"), 3400);
  EXPECT_EQ(card.value.at("following_count"), 12);
  EXPECT_EQ(card.value.at("dismissed"), true);
  EXPECT_EQ(page_->evaluate("document.querySelectorAll('[data-testid=\"HoverCard\"]').length", kNoStop), 0);
  EXPECT_TRUE(clicks().empty());

  const Answer missing = run("hover", {{"profile", "nobody"}, {"wait_seconds", 1}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.value.at("reason"), "name_not_found");
  EXPECT_EQ(testing::error_of([&] { run("hover", json::object()); }), "missing required argument: profile");
}

TEST_F(XToolsTest, GatesAreErrorFlaggedResults) {
  signed_in_ = false;
  const Answer home = run("home", {{"wait_seconds", 1}});
  EXPECT_TRUE(home.is_error);
  EXPECT_EQ(home.value.at("reason"), "login_required");
  EXPECT_EQ(home.value.at("results"), json::array());

  for (const auto& [path, gate] :
       {std::pair{"/captcha_gate", "challenge_required"}, {"/ratelimited", "rate_limited"}}) {
    open(path);
    const Answer state = run("page_state", {{"wait_seconds", 1}});
    EXPECT_TRUE(state.is_error) << path;
    EXPECT_EQ(state.value.at("status"), gate) << state.value.dump(2);
  }
}

TEST_F(XToolsTest, LoginWaitSeesTheSignInOrRefusesAHostedBrowser) {
  signed_in_ = false;
  auto waiting = std::async(std::launch::async, [&] { return run("wait_for_x_login", {{"timeout_seconds", 120}}); });
  // The wait registered (just before its first poll) on the X home page it opened.
  while (login_waiters(kRunId) == 0) std::this_thread::sleep_for(20ms);
  signed_in_ = true;
  const Answer signed_in = waiting.get();
  EXPECT_FALSE(signed_in.is_error);
  EXPECT_EQ(signed_in.value, (json{{"logged_in", true},
                                {"message", "X login detected. Re-run the original tool and continue."}}));
  EXPECT_EQ(loads("/home"), 1u);
  EXPECT_EQ(login_waiters(kRunId), 0u);

  // A hosted browser without interactive sign-in answers at once and leaves
  // the page alone.
  auto hosted = cdp::PageSession::create(connection_, target_id_, session_id_, *client_, cdp::RemoteBrowser::Yes,
                                         cdp::BackgroundTab::No);
  open("/captcha_gate");
  const Answer refused = run("wait_for_x_login", json::object(), hosted);
  EXPECT_FALSE(refused.is_error);
  EXPECT_EQ(refused.value.at("remote_browser"), true);
  EXPECT_EQ(refused.value.at("message"), "Hosted X login is unavailable in this browser session.");
  EXPECT_EQ(loads("/home"), 1u);
}

TEST_F(XToolsTest, LoginWaitTimesOutWithTheClampedSecondsAndEndsOnAStopOrAClosedBrowser) {
  signed_in_ = false;
  const Answer late = run("wait_for_x_login", {{"timeout_seconds", 5}});
  EXPECT_FALSE(late.is_error);
  EXPECT_EQ(late.value.at("timed_out"), true);
  EXPECT_EQ(late.value.at("message"),
            "X login was not detected within 10s. Ask the user to sign in in the connected browser, then call "
            "wait_for_x_login again.");

  // A stopped run ends the wait, and the wait leaves the registry.
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] {
    return testing::stop_of([&] {
      tool("wait_for_x_login")
          ->call({{"timeout_seconds", 600}},
                 agent::ToolContext(kRunId, run_.path()).with_stop_token(stop.get_token()));
    });
  });
  while (login_waiters(kRunId) == 0) std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_NE(cancelled.get(), "<no stop>");
  EXPECT_EQ(login_waiters(kRunId), 0u);

  auto waiting = std::async(std::launch::async, [&] {
    return testing::error_of([&] { run("wait_for_x_login", {{"timeout_seconds", 600}}); });
  });
  while (login_waiters(kRunId) == 0) std::this_thread::sleep_for(20ms);
  browser_.reset();
  EXPECT_NE(waiting.get(), "<no error>");
  EXPECT_EQ(login_waiters(kRunId), 0u);
}

}  // namespace
}  // namespace norva::sites::x
