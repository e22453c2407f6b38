#include "sites/instagram/tools/login.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "cdp/browser_connection.h"
#include "cdp/raw_cdp_client.h"
#include "sites/instagram/tools/instagram_site.h"
#include "sites/instagram/tools/page_state.h"
#include "sites/login_wait.h"
#include "sites/site_definitions.h"
#include "testing/fake_cdp_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A page whose loginState answers from a script of timed readings, on a clock
// the test moves: each reading holds from its start time until the next one's.
struct ScriptedReadings {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> script;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point now = start;
  int readings = 0;

  LoginClock clock() {
    return LoginClock{[this] { return now; }, [this](std::chrono::milliseconds pause) { now += pause; }};
  }
  std::function<std::string()> reader() {
    return [this] {
      ++readings;
      std::string value = "unknown";
      for (const auto& [from, state] : script) {
        if (now - start >= from) value = state;
      }
      return value;
    };
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start); }
};

TEST(InstagramLoginStateTest, ReadingsSettleAsTheyShould) {
  const struct {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> script;
    std::chrono::milliseconds budget;
    std::string state;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"in at once, no pause", {{0ms, "in"}}, 8s, "in", 0ms},
      {"out held 6 s", {{0ms, "out"}}, 8s, "out", 6000ms},
      {"an unknown restarts the run of out", {{0ms, "out"}, {400ms, "unknown"}, {800ms, "out"}}, 10s, "out", 6800ms},
      {"out from 3 s is not yet steady at 8 s", {{0ms, "unknown"}, {3000ms, "out"}}, 8s, "unknown", 8000ms},
      {"out on a short budget is unknown", {{0ms, "out"}}, 2s, "unknown", 2000ms},
      {"a budget of 0 is 1 s", {{0ms, "unknown"}}, 0ms, "unknown", 1200ms},
      {"a budget of 1 s", {{0ms, "unknown"}}, 1s, "unknown", 1200ms},
      {"another text is kept", {{0ms, "pending"}}, 1s, "pending", 1200ms},
      {"signed in mid-way", {{0ms, "out"}, {1000ms, "in"}}, 8s, "in", 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReadings page{c.script};
    EXPECT_EQ(settle_login_readings(page.reader(), c.budget, page.clock()), c.state);
    EXPECT_EQ(page.elapsed(), c.elapsed);
  }
}

TEST(InstagramLoginStateTest, LoginTextAndAFailingReading) {
  EXPECT_EQ(instagram_login_text(json{{"ok", true}, {"login", "in"}}), "in");
  EXPECT_EQ(instagram_login_text(json{{"ok", true}}), "unknown");
  EXPECT_EQ(instagram_login_text(json{{"login", true}}), "unknown");
  EXPECT_EQ(instagram_login_text(json::array()), "unknown");

  ScriptedReadings page{{{0ms, "out"}}};
  int calls = 0;
  const auto failing = [&]() -> std::string {
    if (++calls == 3) throw Error("Execution context was destroyed");
    return "out";
  };
  EXPECT_THROW(
      {
        try {
          settle_login_readings(failing, 8s, page.clock());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Execution context was destroyed");
          throw;
        }
      },
      Error);
}

TEST(InstagramLoginWaitTest, ArgumentsAreHeldWithinTheirBounds) {
  const struct {
    const char* name;
    json input;
    std::int64_t timeout;
  } timeouts[] = {
      {"missing", json::object(), 180},
      {"5 is 10", {{"timeout_seconds", 5}}, 10},
      {"3600 is 600", {{"timeout_seconds", 3600}}, 600},
      {"fractional", {{"timeout_seconds", 30.5}}, 180},
      {"text", {{"timeout_seconds", "60"}}, 180},
      {"negative", {{"timeout_seconds", -7}}, 10},
      {"above the signed range", {{"timeout_seconds", 18446744073709551615ULL}}, 180},
      {"in range", {{"timeout_seconds", 45}}, 45},
  };
  for (const auto& c : timeouts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_wait_timeout_seconds(c.input), c.timeout);
  }
  EXPECT_EQ(page_state_wait_seconds(json::object()), 30);
  EXPECT_EQ(page_state_wait_seconds({{"wait_seconds", 0}}), 1);
  EXPECT_EQ(page_state_wait_seconds({{"wait_seconds", 1000}}), 330);
  EXPECT_EQ(page_state_wait_seconds({{"wait_seconds", 2.5}}), 2.5);
  EXPECT_EQ(page_state_wait_seconds({{"wait_seconds", "12"}}), 30);
}

// Nobody can sign in at a hosted browser: the wait says so without sending
// the page a single command.
TEST(InstagramLoginWaitTest, AHostedBrowserIsRefusedWithoutTouchingThePage) {
  testing::ScopedEnv mode("NORVA_REMOTE_LOGIN_MODE");
  testing::FakeCdpServer fake;
  const cdp::RawCdpClient client = cdp::RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  cdp::BrowserConnection connection;
  const auto page = cdp::PageSession::create(connection, "target", "session", client, cdp::RemoteBrowser::Yes,
                                             cdp::BackgroundTab::No);
  testing::TempDir run;
  const auto tool = new_wait_for_instagram_login_tool(page);
  const agent::ToolResult result = tool->call({{"timeout_seconds", 30}}, agent::ToolContext("run", run.path()));
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(json::parse(std::get<agent::TextBlock>(result.content[0]).text),
            (json{{"logged_in", false},
                  {"remote_browser", true},
                  {"message",
                   "Hosted Instagram login is operated by norva. Tell the user hosted Instagram is temporarily "
                   "unavailable and to try again later."}}));
  // Creating the page session enables page events, at its own pace; the
  // wait itself sends nothing.
  std::vector<json> commands = fake.received();
  std::erase_if(commands, [](const json& command) { return command.value("method", "") == "Page.enable"; });
  EXPECT_TRUE(commands.empty()) << json(commands).dump();
  EXPECT_EQ(login_waiters("run"), 0u);
}

TEST(InstagramLoginWaitTest, TheModuleBindsTheWaitAsTheSiteTaskTools) {
  bind_instagram_site();
  const std::vector<std::string> automatic = {"xhs", "dy", "tiktok", "instagram", "linkedin", "x", "web"};
  const SiteToolSet tools = site_login_wait_tools(nullptr, automatic, {});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->name(), "wait_for_instagram_login");
  EXPECT_FALSE(tools[0]->works_without_browser());
  EXPECT_EQ(tools[0]->input_schema().dump(),
            R"({"properties":{"timeout_seconds":{"description":"Seconds to wait before returning (default 180, max 600).","type":"integer"}},"type":"object"})");
  EXPECT_TRUE(site_login_wait_tools(nullptr, std::vector<std::string>{"xhs"}, {}).empty());
}

}  // namespace
}  // namespace norva::sites::instagram
