#include "browser_status_watcher_fixture.h"

namespace norva::commands {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

std::vector<std::string> watcher_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A status that changed while no watcher listened (norva's server answers
// before the watcher runs) still reaches the window when the watcher starts.
TEST_F(BrowserStatusWatcherTest, TheWindowHearsTheStatusAsItStoodWhenTheWatcherStarted) {
  watcher_.request_stop();
  watcher_.join();
  app_->runtime()->connection().set_disconnected("browser went away before the watcher");
  start_watcher();
  const auto events = seen_;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "cdp:status_changed");
  EXPECT_EQ(events[0].second.at("state"), "disconnected");
  EXPECT_EQ(events[0].second.at("reason"), "browser went away before the watcher");
}

TEST_F(BrowserStatusWatcherTest, AClosedTabEndsItsTaskAsInterrupted) {
  publish({cdp::BrowserStatusPayload::disconnected("not_yet_connected")});
  publish({cdp::BrowserLost{"chrome tab was closed by user", "tab-1", cdp::BrowserDisconnectReason::TargetClosedByUser}});
  publish({std::vector<cdp::TargetInfo>{{"tab-2", "page", "Other", "https://other.com/"}}});
  const auto events = take();
  ASSERT_EQ(events.size(), 3u) << json(events).dump();
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"cdp:status_changed",
                                                       {{"state", "disconnected"}, {"reason", "not_yet_connected"}}}));
  EXPECT_EQ(events[1].first, "cdp:recovery_changed");
  EXPECT_EQ(events[1].second.dump(),
            R"({"grace_seconds":null,"kind":"target_closed_by_user","reason":"chrome tab was closed by user",)"
            R"("status":"terminal"})");
  EXPECT_EQ(events[2].first, "agent_task:event");
  EXPECT_EQ(events[2].second.at("kind"), "interrupted");
  EXPECT_EQ(events[2].second.at("text"), "chrome tab was closed by user");
  EXPECT_EQ(events[2].second.at("snapshot").at("status"), "interrupted");

  EXPECT_TRUE(runner_.stop_requested());
  EXPECT_EQ(task().status, "interrupted");
  EXPECT_EQ(task().error, "chrome tab was closed by user");
  EXPECT_FALSE(task().target_id.has_value());
  const json run = json::parse(fs::read_file(run_ / "run.json"));
  EXPECT_EQ(run.at("status"), "interrupted");  // after the runner's own closing
  EXPECT_EQ(run.at("error"), "chrome tab was closed by user");
  EXPECT_EQ(agent::load_conversation_session(session_).runs.at(0).assistant_fallback,
            "[task interrupted: chrome tab was closed by user]");
}

TEST_F(BrowserStatusWatcherTest, DuringARecoveryMissingTabsWaitAndALiveTabEndsIt) {
  publish({cdp::BrowserLost{"browser connection lost: eof", std::nullopt,
                            cdp::BrowserDisconnectReason::TransportDisconnected}});
  publish({std::vector<cdp::TargetInfo>{}});
  auto events = take();
  ASSERT_EQ(events.size(), 1u) << json(events).dump();
  EXPECT_EQ(events[0].second.at("status"), "recovering");
  EXPECT_EQ(events[0].second.at("kind"), "transport_disconnected");
  EXPECT_EQ(task().status, "running");  // the run's own recovery handles it

  // A list that still misses the task's tab changes nothing either.
  publish({std::vector<cdp::TargetInfo>{{"tab-9", "page", "◼ norva · task:task-1-1", "https://example.com/b"}}});
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(task().target_id, "tab-1");

  // The run's recovery moved it to tab-9; the next list ends the recovery.
  app_->registry().update_task("task-1-1", [](tasks::AgentTaskSnapshot& t) { t.target_id = "tab-9"; });
  publish({std::vector<cdp::TargetInfo>{{"tab-9", "page", "◼ norva · task:task-1-1", "https://example.com/b"}}});
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(task().status, "running");

  // Now a tab the user closes interrupts the task with the default reason
  // once the loss note is gone.
  publish({cdp::BrowserStatusPayload::connected({.endpoint = "ws://x", .source = "NORVA_CDP_URL:http://x"})});
  publish({std::vector<cdp::TargetInfo>{{"tab-3", "page", "Other", "https://other.com/"}}});
  events = take();
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  EXPECT_EQ(events[0].second.at("state"), "connected");
  EXPECT_EQ(events[1].second.at("kind"), "interrupted");
  EXPECT_EQ(events[1].second.at("text"), "chrome tab was closed");
}

TEST_F(BrowserStatusWatcherTest, AStaleTabMovesToTheTabCarryingItsMarker) {
  publish({std::vector<cdp::TargetInfo>{{"tab-7", "page", "Shop · task:task-1-1", "https://shop.com/"}}});
  const auto events = take();
  ASSERT_EQ(events.size(), 1u) << json(events).dump();
  EXPECT_EQ(events[0].second.at("kind"), "assistant");
  EXPECT_EQ(events[0].second.at("step"), 0);
  EXPECT_EQ(events[0].second.at("text"), "chrome target rebound after reconnect");
  EXPECT_EQ(task().target_id, "tab-7");
  EXPECT_EQ(task().page_url, "https://shop.com/");
  EXPECT_EQ(task().status, "running");
}

TEST_F(BrowserStatusWatcherTest, ConnectionsAndFailuresAreReportedAndABurstDoesNotStopIt) {
  publish({cdp::BrowserStatusPayload::connected({.endpoint = "ws://127.0.0.1:1/devtools/browser/x",
                                                 .browser_version = "Chrome/140",
                                                 .source = "active_port:/tmp/DevToolsActivePort",
                                                 .managed = true})});
  publish({cdp::BrowserStatusPayload::disconnected("user_disconnected")});
  const auto events = take();
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  EXPECT_EQ(events[0].second.at("state"), "connected");
  EXPECT_EQ(events[1].second.at("reason"), "user_disconnected");
  // More items than the channel holds, faster than they are handled: the
  // lost ones are skipped and the watcher keeps answering.
  for (int i = 0; i < 100; ++i) publish({cdp::BrowserStatusPayload::disconnected("not_yet_connected")});
  take();

  std::string log;
  for (int i = 0; i < 100 && log.find("\"disconnected\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = telemetry_log();
  }
  std::vector<json> connects;
  for (const auto& line : watcher_lines(log)) {
    const json record = json::parse(line);
    if (record.at("event") == "norva_browser_connect") connects.push_back(record.at("properties"));
  }
  ASSERT_EQ(connects.size(), 2u) << log;
  EXPECT_EQ(connects[0].at("outcome"), "completed");
  EXPECT_EQ(connects[0].at("browser_profile"), "managed");
  EXPECT_EQ(connects[0].at("browser_source"), "active_port");
  EXPECT_TRUE(connects[0].at("remote_timeout_seconds").is_null());
  EXPECT_EQ(connects[1].at("outcome"), "disconnected");
  EXPECT_FALSE(connects[1].at("error_type").get<std::string>().empty());
}

}  // namespace
}  // namespace norva::commands
