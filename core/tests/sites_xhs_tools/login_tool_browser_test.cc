// wait_for_login in a real Chromium on the explore page whose sign-in the
// test switches (testing/xhs_login_flip.h).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/error.h"
// The fixture after the error type it throws.
#include "../sites_xhs/xhs_page_fixture.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/login_wait.h"
#include "sites/xhs/tools/login_tool.h"
#include "testing/xhs_login_flip.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class XhsLoginToolTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    flip_.install(server_);
    xhs_timing().login_wait_pause = 100ms;
  }

  json wait(const json& input, const agent::ToolContext& context,
            const std::shared_ptr<cdp::PageSession>& page = nullptr) {
    XhsToolState state;
    state.page = page ? page : page_;
    WaitForLoginTool tool(state);
    return json::parse(agent::join_paragraphs(tool.call(input, context)));
  }

  agent::ToolContext context(const std::string& key) const { return agent::ToolContext(key, run_.path()); }

  std::size_t explore_requests() const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == "/explore" ? 1 : 0;
    return n;
  }

  // Waits (at most 20 s) until the key's entry has `count` waiters.
  static bool waiters_become(const std::string& key, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (login_waiters(key) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The id the next new registry entry would get, spent on a probe key: a
  // call that joined between two probes moves it on by one more.
  static std::uint64_t next_entry_id() { return login_wait_lock("login-tool-probe").entry_id(); }

  testing::XhsLoginFlip flip_;
  testing::TempDir run_;
};

TEST_F(XhsLoginToolTest, ASignedInBrowserAnswersAtOnceWithoutNavigatingOrJoining) {
  flip_.sign_in();
  page_->navigate("https://www.xiaohongshu.com/explore", std::chrono::seconds(30), kNoStop);
  const std::size_t loads = explore_requests();
  const std::uint64_t before = next_entry_id();
  const json result = wait({{"timeout_seconds", 600}}, context("run-signed-in"));
  EXPECT_EQ(result, (json{{"logged_in", true}, {"message", "Already logged in. Re-run the original tool."}}));
  EXPECT_EQ(next_entry_id(), before + 1) << "the call joined the registry";
  EXPECT_EQ(explore_requests(), loads);
}

TEST_F(XhsLoginToolTest, AHostedBrowserOutsideTheInteractiveModeIsRefusedAtOnce) {
  testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE");
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto hosted = cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                                               cdp::BackgroundTab::No);

  const std::uint64_t before = next_entry_id();
  const json result = wait({{"timeout_seconds", 600}}, context("run-hosted"), hosted);
  EXPECT_EQ(result.at("logged_in"), false);
  EXPECT_EQ(result.at("remote_browser"), true);
  EXPECT_TRUE(result.at("message").get<std::string>().starts_with("the hosted browser's shared login is unavailable"));
  EXPECT_EQ(next_entry_id(), before + 1);
  EXPECT_EQ(explore_requests(), 0u);
}

// The call takes the blank tab to the explore page, joins under the run's
// key and notices the sign-in made while it waits.
TEST_F(XhsLoginToolTest, ASignInWhileWaitingIsDetected) {
  const std::string key = "run-flip";
  std::optional<json> result;
  std::thread call([&] { result = wait({}, context(key)); });
  const bool joined = waiters_become(key, 1);
  flip_.sign_in();
  call.join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"logged_in", true}, {"message", "Login detected. Re-run the original tool to continue."}}));
  EXPECT_EQ(page_->evaluate("location.href", kNoStop), "https://www.xiaohongshu.com/explore");
  EXPECT_EQ(login_waiters(key), 0u);
}

// Seconds are shortened to milliseconds; the answer names the limit used.
TEST_F(XhsLoginToolTest, TheTimeLimitIsHeldBetweenTenAndSixHundredSeconds) {
  xhs_timing().login_wait_second = 1ms;
  const struct {
    json input;
    int seconds;
  } cases[] = {{{{"timeout_seconds", 5}}, 10},     {{{"timeout_seconds", 1000}}, 600},
               {{{"timeout_seconds", 2.5}}, 180},  {{{"timeout_seconds", "abc"}}, 180},
               {{{"timeout_seconds", 11}}, 11},    {json::object(), 180}};
  for (const auto& c : cases) {
    const json result = wait(c.input, context("run-timeout"));
    EXPECT_EQ(result,
              (json{{"logged_in", false},
                    {"timed_out", true},
                    {"message", "Still not logged in after " + std::to_string(c.seconds) +
                                    "s. Ask the user to scan the QR / sign in on xiaohongshu.com in the browser, "
                                    "then call wait_for_login again."}}))
        << c.input.dump();
  }
  EXPECT_EQ(login_waiters("run-timeout"), 0u);
}

TEST_F(XhsLoginToolTest, AStoppedCallLeavesTheRegistry) {
  const std::string key = "run-stopped";
  std::stop_source stop;
  std::atomic<bool> cancelled = false;
  std::thread call([&] {
    try {
      wait({}, context(key).with_stop_token(stop.get_token()));
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  const bool joined = waiters_become(key, 1);
  stop.request_stop();
  call.join();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(login_waiters(key), 0u);
}

}  // namespace
}  // namespace norva::sites::xhs
