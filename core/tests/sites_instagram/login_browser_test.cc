#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "sites/instagram/tools/login.h"
#include "sites/instagram/tools/page_state.h"
#include "sites/login_wait.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The login wait's pauses, shortened for one test and put back after it.
struct ScopedWaitTiming {
  InstagramLoginWaitTiming saved = instagram_login_wait_timing();
  explicit ScopedWaitTiming(std::chrono::milliseconds step) {
    instagram_login_wait_timing().reading = step;
    instagram_login_wait_timing().pause = step;
  }
  ~ScopedWaitTiming() { instagram_login_wait_timing() = saved; }
};

// A real Chromium in which www.instagram.com is the loopback HTTPS fixture
// server: the signed-in home page, a signed-out root page that turns signed
// in when the test flips the server's switch, and the gate pages.
class InstagramLoginBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    const auto page = [&](const std::string& path, const std::string& file) {
      const std::string html = fs::read_file(dir / file);
      https_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    const std::string signed_in = fs::read_file(dir / "home_signed_in.html");
    const std::string signing_in = fs::read_file(dir / "home_signing_in.html");
    https_.route("GET", "/", [this, signed_in, signing_in](const httplib::Request&, httplib::Response& response) {
      response.set_content(root_signed_out_ ? signing_in : signed_in, "text/html; charset=utf-8");
    });
    https_.route("GET", "/__fixture/sign-in", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(signed_in_now_ ? "in" : "out", "text/plain");
    });
    page("/accounts/login/", "home_signed_out.html");
    page("/challenge/", "challenge.html");
    page("/direct/limited/", "rate_limited.html");
    PageBrowserTest::SetUp();
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.instagram.com:443 127.0.0.1:{0},MAP * ~NOTFOUND", https_.port()));
    return options;
  }

  void open(const std::string& path) { page_->navigate("https://www.instagram.com" + path, std::chrono::seconds(15), kNoStop); }
  std::string url() { return page_->page_info(kNoStop).at("url").get<std::string>(); }

  agent::ToolContext context() const {
    return agent::ToolContext(key_, run_.path()).with_run_state(std::make_shared<agent::RunState>("task"));
  }

  static json result_json(const agent::ToolResult& result) {
    return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  // A tab of the same browser that reports itself as hosted.
  std::shared_ptr<cdp::PageSession> open_hosted_tab() {
    const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
    const std::string session_id =
        client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    return cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                    cdp::BackgroundTab::No);
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir run_;
  std::string key_ = "instagram-login-test";
  std::atomic<bool> root_signed_out_{false};
  std::atomic<bool> signed_in_now_{false};
};

TEST_F(InstagramLoginBrowserTest, PageStateReturnsAFreshReadingFailedAtAGate) {
  // A page off Instagram is moved to the root page first.
  auto tool = new_instagram_page_state_tool(page_);
  agent::ToolResult result = tool->call(json::object(), context());
  EXPECT_FALSE(result.is_error);
  json state = result_json(result);
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["login"], "in");
  EXPECT_EQ(url(), "https://www.instagram.com/");

  const struct {
    const char* path;
    const char* gate;
  } gates[] = {
      {"/accounts/login/", "login_required"},
      {"/challenge/", "challenge_required"},
      {"/direct/limited/", "rate_limited"},
  };
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.path);
    open(gate.path);
    result = tool->call({{"wait_seconds", 5}}, context());
    EXPECT_TRUE(result.is_error);
    state = result_json(result);
    EXPECT_EQ(state["ok"], false);
    EXPECT_EQ(state[gate.gate], true);
    // The page stays where it is on Instagram.
    EXPECT_EQ(url(), std::string("https://www.instagram.com") + gate.path);
  }

  // A login dialog over a signed-in page is no gate the wait stops at: it
  // reads until its limit (0 counts as 1 s), then the answer is a fresh
  // reading without the wait's "timeout".
  open("/");
  page_->evaluate("document.body.insertAdjacentHTML('beforeend', '<div role=\"dialog\">Log in to see more</div>')", kNoStop);
  const auto started = std::chrono::steady_clock::now();
  result = tool->call({{"wait_seconds", 0}}, context());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(result.is_error);
  state = result_json(result);
  EXPECT_EQ(state["ok"], false);
  EXPECT_EQ(state["login_gate_present"], true);
  EXPECT_FALSE(state.contains("reason")) << state.dump(2);
}

TEST_F(InstagramLoginBrowserTest, TheReaderSettlesOnThePage) {
  open("/");
  EXPECT_EQ(read_instagram_login_state(*page_, 2s, kNoStop), "in");
  open("/accounts/login/");
  // Signed out counts only once it has held 6 s: a 2 s reading can't tell.
  EXPECT_EQ(read_instagram_login_state(*page_, 2s, kNoStop), "unknown");
  EXPECT_EQ(read_instagram_login_state(*page_, 8s, kNoStop), "out");

  page_->navigate("about:blank", std::chrono::seconds(15), kNoStop);
  try {
    read_instagram_login_state(*page_, 2s, kNoStop);
    ADD_FAILURE() << "a page off Instagram was read";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is outside site skill instagram domains"), std::string::npos) << e.what();
  }
}

TEST_F(InstagramLoginBrowserTest, ASignedInPageIsAlreadyLoggedIn) {
  // Also on a hosted browser, once the remote login mode is interactive.
  testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE", " Interactive ");
  const auto hosted = open_hosted_tab();
  ASSERT_TRUE(hosted->is_hosted_browser());
  const agent::ToolResult result = new_wait_for_instagram_login_tool(hosted)->call(json::object(), context());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result_json(result),
            (json{{"logged_in", true}, {"message", "Already logged in to Instagram. Continue the original task."}}));
  EXPECT_EQ(hosted->page_info(kNoStop).at("url"), "https://www.instagram.com/");
}

TEST_F(InstagramLoginBrowserTest, SigningInDuringTheWaitIsDetected) {
  root_signed_out_ = true;
  open("/");
  auto tool = new_wait_for_instagram_login_tool(page_);
  auto waiting = std::async(std::launch::async, [&] { return tool->call({{"timeout_seconds", 120}}, context()); });
  // The wait registers only after its first check found no sign-in.
  ASSERT_TRUE(eventually([&] { return login_waiters(key_) == 1; }));
  signed_in_now_ = true;
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  const agent::ToolResult result = waiting.get();
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result_json(result),
            (json{{"logged_in", true}, {"message", "Instagram login detected. Continue the original task."}}));
  EXPECT_EQ(login_waiters(key_), 0u);
}

TEST_F(InstagramLoginBrowserTest, TheWaitOpensTheSignInPageAndTimesOutAtTheHeldLimit) {
  ScopedWaitTiming quick(300ms);
  root_signed_out_ = true;
  // Signed out on a page that is not a sign-in page: the root page is opened.
  open("/challenge/");
  const auto started = std::chrono::steady_clock::now();
  const agent::ToolResult result = new_wait_for_instagram_login_tool(page_)->call({{"timeout_seconds", 5}}, context());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result_json(result),
            (json{{"logged_in", false},
                  {"timed_out", true},
                  {"message",
                   "Still not logged in to Instagram after 10s. Ask the user to sign in on instagram.com in the "
                   "connected Chrome, then call wait_for_instagram_login again."}}));
  EXPECT_EQ(url(), "https://www.instagram.com/");
  EXPECT_EQ(login_waiters(key_), 0u);
}

TEST_F(InstagramLoginBrowserTest, ALostBrowserEndsTheWaitWithAnErrorAndReleasesIt) {
  ScopedWaitTiming quick(300ms);
  root_signed_out_ = true;
  open("/");
  auto tool = new_wait_for_instagram_login_tool(page_);
  auto waiting = std::async(std::launch::async, [&] { return tool->call({{"timeout_seconds", 120}}, context()); });
  ASSERT_TRUE(eventually([&] { return login_waiters(key_) == 1; }));
  browser_->kill();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), Error);
  EXPECT_EQ(login_waiters(key_), 0u);
}

}  // namespace
}  // namespace norva::sites::instagram
