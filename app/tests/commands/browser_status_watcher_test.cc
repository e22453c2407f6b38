#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "commands/watchers.h"
#include "shell/event_hub.h"
#include "testing/test_env.h"
#include "util/fs.h"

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

// One application with a running task on tab "tab-1", its browser-status
// watcher on a thread of its own and a window reading its events.
class BrowserStatusWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::create_conversation_session(session_, std::nullopt);
    stdfs::create_directories(run_);
    fs::write_file_atomic(run_ / "run.json", R"({"id":"run-1","status":"running"})");
    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.task = "find coffee";
    task.sites = {"web"};
    task.status = "running";
    task.started_at = 1000;
    task.session_dir = session_.string();
    task.run_dir = run_.string();
    task.target_id = "tab-1";
    task.page_url = "https://example.com/a";
    task.page_title_marker = "task:task-1-1";
    app_.emplace(shell::AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({task}),
                                 GoogleAuthState::empty(), FeishuState::idle(),
                                 telemetry::DesktopTelemetry::open(home_.norva_home() / "app", {.service_url = ""})});
    app_->registry().attach_run_handle("task-1-1", runner_);
    // The stopped runner closes its record as a real run does.
    runner_closes_.emplace(runner_.get_token(), [this] {
      fs::write_file_atomic(run_ / "run.json", R"({"id":"run-1","status":"cancelled","error":"cancelled by user"})");
    });
    window_ = app_->events().subscribe();
    start_watcher();
    seen_.clear();  // the status the watcher starts with
  }
  void start_watcher() {
    watcher_ = std::jthread([app = *app_](std::stop_token stop) { watch_browser_status(app, stop); });
    sync();
  }
  void TearDown() override {
    watcher_.request_stop();
    watcher_.join();
  }

  void publish(cdp::BrowserStatusEvent event) { app_->runtime()->connection().publish(std::move(event)); }

  // Waits until the watcher has handled everything published so far (and is
  // subscribed): a marker status comes back out as cdp:status_changed.
  void sync() {
    const std::uint8_t marker = ++marker_;
    const Deadline deadline = Deadline::in(std::chrono::seconds(30));
    Deadline next_publish = Deadline::in(std::chrono::seconds(0));
    while (!deadline.expired()) {
      if (next_publish.expired()) {
        publish({cdp::BrowserStatusPayload::connecting(marker)});
        next_publish = Deadline::in(std::chrono::milliseconds(100));
      }
      auto next = window_->next(Deadline::in(std::chrono::milliseconds(20)));
      if (next.status != shell::EventHub::Subscriber::Status::Message) continue;
      const json payload = json::parse(next.message.data);
      if (next.message.event == "cdp:status_changed" && payload.value("state", "") == "connecting") {
        if (payload.at("attempt") == marker) {
          drain();  // repeated markers
          return;
        }
        continue;
      }
      seen_.push_back({next.message.event, payload});
    }
    FAIL() << "the watcher never answered";
  }
  void drain() {
    for (;;) {
      auto next = window_->next(Deadline::in(std::chrono::milliseconds(50)));
      if (next.status != shell::EventHub::Subscriber::Status::Message) return;
      const json payload = json::parse(next.message.data);
      if (next.message.event == "cdp:status_changed" && payload.value("state", "") == "connecting") continue;
      seen_.push_back({next.message.event, payload});
    }
  }
  // The events seen since the last call.
  std::vector<std::pair<std::string, json>> take() {
    sync();
    return std::exchange(seen_, {});
  }
  tasks::AgentTaskSnapshot task() const { return *app_->registry().get("task-1-1"); }
  std::string telemetry_log() const {
    return fs::read_file_if_exists(home_.norva_home() / "app" / "telemetry" / "events.jsonl").value_or("");
  }

  testing::TempHome home_;
  stdfs::path session_ = home_.home() / "runs" / "20260101_120000_web_find_coffee";
  stdfs::path run_ = session_ / "turn-01_find_coffee";
  std::optional<shell::AppHandle> app_;
  std::stop_source runner_;
  std::optional<std::stop_callback<std::function<void()>>> runner_closes_;
  std::shared_ptr<shell::EventHub::Subscriber> window_;
  std::jthread watcher_;
  std::uint8_t marker_ = 0;
  std::vector<std::pair<std::string, json>> seen_;
};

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
