#pragma once

// One application with a running task, its browser-status watcher and a
// window reading its events: shared by the watcher's tests with and without
// a browser.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "commands/watchers.h"
#include "shell/event_hub.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::commands {

// One application with a running task on tab "tab-1", its browser-status
// watcher on a thread of its own and a window reading its events.
class BrowserStatusWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::create_conversation_session(session_, std::nullopt);
    std::filesystem::create_directories(run_);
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
                                 shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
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
      auto next = window_->next(Deadline::in(std::chrono::milliseconds(20)), kNoStop);
      if (next.status != shell::EventHub::Subscriber::Status::Message) continue;
      const nlohmann::json payload = nlohmann::json::parse(next.message.data);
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
      auto next = window_->next(Deadline::in(std::chrono::milliseconds(50)), kNoStop);
      if (next.status != shell::EventHub::Subscriber::Status::Message) return;
      const nlohmann::json payload = nlohmann::json::parse(next.message.data);
      if (next.message.event == "cdp:status_changed" && payload.value("state", "") == "connecting") continue;
      seen_.push_back({next.message.event, payload});
    }
  }
  // The events seen since the last call.
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    sync();
    return std::exchange(seen_, {});
  }
  tasks::AgentTaskSnapshot task() const { return *app_->registry().get("task-1-1"); }
  std::string telemetry_log() const {
    return fs::read_file_if_exists(home_.norva_home() / "app" / "telemetry" / "events.jsonl").value_or("");
  }

  testing::TempHome home_;
  std::filesystem::path session_ = home_.home() / "runs" / "20260101_120000_web_find_coffee";
  std::filesystem::path run_ = session_ / "turn-01_find_coffee";
  std::optional<shell::AppHandle> app_;
  std::stop_source runner_;
  std::optional<std::stop_callback<std::function<void()>>> runner_closes_;
  std::shared_ptr<shell::EventHub::Subscriber> window_;
  std::jthread watcher_;
  std::uint8_t marker_ = 0;
  std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

}  // namespace norva::commands
