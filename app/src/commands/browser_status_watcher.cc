#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/error_classify.h"
#include "commands/browser_commands.h"
#include "commands/task_events.h"
#include "commands/watchers.h"
#include "runner/tab_rebinding.h"
#include "runner/trace_staging.h"
#include "tasks/run_summary.h"
#include "tasks/task_bookkeeping.h"
#include "telemetry/redaction.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::commands {

namespace {

using nlohmann::json;

auto status_watcher_log() { return log::logger("norva_app::commands::browser_status"); }

constexpr std::string_view kTabClosed = "chrome tab was closed";

json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// The watcher's memory between items.
struct WatcherState {
  bool recovering = false;  // a connection recovery is under way; re-binding waits
  std::optional<std::string> last_disconnect_reason;
};

// A stopped run closes its own record ("cancelled") on its way out. Waiting
// for that, briefly, makes the interruption written next the one that stays;
// otherwise the task would show the run's "cancelled by user" as its error.
void wait_for_run_record_closed(const std::optional<std::string>& run_dir, std::stop_token stop) {
  if (!run_dir) return;
  const Deadline deadline = Deadline::in(std::chrono::seconds(10));
  while (!deadline.expired()) {
    const auto text = fs::read_file_if_exists(std::filesystem::path(*run_dir) / "run.json");
    if (!text) return;  // the run never started its record
    const json record = json::parse(*text, nullptr, false);
    if (!record.is_object() || record.value("status", "") != "running") return;
    if (!sleep_for(std::chrono::milliseconds(50), stop)) return;
  }
}

class BrowserStatusWatcher {
 public:
  BrowserStatusWatcher(shell::AppHandle app, std::stop_token stop) : app_(std::move(app)), stop_(std::move(stop)) {}

  void run() {
    auto receiver = app_.runtime()->subscribe_status();
    // A change made before this subscription (a connection a window asked
    // for as soon as the server listened) sent no item here: the window hears
    // the status as it stands now, and every change after it from the items.
    app_.emit(kStatusChanged, app_.runtime()->browser_status().to_json());
    stage_interrupted_traces();
    request_first_connection();
    while (!stop_.stop_requested()) {
      auto received = receiver.recv(Deadline::never(), stop_);
      if (received.status == RecvStatus::Lagged) {
        // Lost items are skipped rather than ending the watcher, which would
        // freeze the front end's status until a restart; the status it shows
        // is brought up to date at once.
        status_watcher_log()->warn("browser status watcher fell behind lost={}", received.lagged);
        app_.emit(kStatusChanged, app_.runtime()->browser_status().to_json());
        continue;
      }
      if (!received.ok()) return;  // closed or stopped
      handle(*received.value);
    }
  }

  void handle(const cdp::BrowserStatusEvent& event) {
    if (const auto* lost = event.lost()) {
      on_lost(*lost);
    } else if (const auto* status = event.status()) {
      on_status(*status);
    } else if (const auto* targets = event.targets()) {
      on_targets(*targets);
    }
  }

 private:
  static constexpr std::string_view kStatusChanged = "cdp:status_changed";
  static constexpr std::string_view kRecoveryChanged = "cdp:recovery_changed";
  static constexpr std::chrono::milliseconds kRelistDeadline{5'000};

  void stage_interrupted_traces() {
    for (const auto& task : app_.registry().list()) {
      if (task.status != tasks::kStatusInterrupted || !task.run_dir) continue;
      runner::stage_run_trace(*task.run_dir, "interrupted", &app_.telemetry(), stop_);
    }
  }

  void request_first_connection() {
    try {
      if (runtime::ChromeConnectOptions::from_config().profile == ChromeProfile::kManaged) {
        spawn_lifecycle_task(app_.runtime());
      }
    } catch (const std::exception& e) {
      status_watcher_log()->warn("no first browser connection: configuration unreadable error={}", e.what());
    }
  }

  void on_lost(const cdp::BrowserLost& lost) {
    state_.recovering = lost.kind != cdp::BrowserDisconnectReason::TargetClosedByUser;
    state_.last_disconnect_reason = lost.detail;
    json payload;
    payload["grace_seconds"] = nullptr;
    payload["kind"] = cdp::to_string(lost.kind);
    payload["reason"] = lost.detail;
    payload["status"] = state_.recovering ? "recovering" : "terminal";
    app_.emit(kRecoveryChanged, payload);
  }

  void on_status(const cdp::BrowserStatusPayload& status) {
    if (const auto* disconnected = std::get_if<cdp::BrowserDisconnected>(&status.state)) {
      const std::string& reason = disconnected->reason;
      if (reason == cdp::kUserDisconnected) state_.recovering = false;
      if (reason != cdp::kNotYetConnected) {
        state_.last_disconnect_reason = reason;
        const cdp::ClassifiedError classified = cdp::classify_browser_error(reason);
        app_.telemetry().track("norva_browser_connect",
                               {{"outcome", reason == cdp::kUserDisconnected ? "disconnected" : "failed"},
                                {"error_type", classified.code},
                                {"error", classified.message}});
      }
    } else if (const auto* connected = std::get_if<cdp::BrowserConnected>(&status.state)) {
      if (!state_.recovering) state_.last_disconnect_reason.reset();
      const char* profile = connected->remote ? "remote" : connected->managed ? "managed" : "existing";
      app_.telemetry().track("norva_browser_connect",
                             {{"outcome", "completed"},
                              {"browser_profile", profile},
                              {"browser_source", std::string(telemetry::before_colon(connected->source))},
                              {"remote_timeout_seconds", optional_json(connected->remote_timeout_seconds)},
                              {"remote_remaining_seconds", optional_json(connected->remote_remaining_seconds)}});
    }
    app_.emit(kStatusChanged, status.to_json());
  }

  void on_targets(const std::vector<cdp::TargetInfo>& listed) {
    const tasks::AgentTaskRegistry& registry = app_.registry();
    if (state_.recovering) {
      // The recovery inside the task's run re-binds those tasks itself.
      if (runner::running_task_lost_its_tab(registry, listed)) return;
      state_.recovering = false;
      state_.last_disconnect_reason.reset();
    }
    // The list is the watchdog's last poll, and a run may have recorded a new
    // tab since, which the list then lacks. The browser is asked again after
    // the tasks are read: a tab a task had by then is listed now unless it
    // is really gone, and that task is left alone.
    runner::TabSuspects suspects = runner::tasks_missing_their_tab(registry, listed);
    if (suspects.empty()) return;
    if (const auto now = app_.runtime()->connection().list_page_targets(kRelistDeadline, stop_)) {
      std::erase_if(suspects, [&](const auto& suspect) {
        const std::optional<std::string>& tab = suspect.second;
        return tab && std::any_of(now->begin(), now->end(),
                                  [&](const cdp::TargetInfo& target) { return target.target_id == *tab; });
      });
    }
    for (auto& task : runner::rebind_task_tabs(registry, listed, &suspects)) {
      const std::string task_id = task.task_id;
      emit_task_event(app_, &registry, task_id, "tab_rebound", "chrome target rebound after reconnect",
                      tasks::read_run_summary(std::move(task)));
    }
    const std::string reason = state_.last_disconnect_reason.value_or(std::string(kTabClosed));
    for (auto& interrupted : runner::interrupt_tasks_without_tabs(registry, listed, reason, &suspects)) {
      if (interrupted.runner) {
        interrupted.runner->request_stop();
        wait_for_run_record_closed(interrupted.snapshot.run_dir, stop_);
      }
      const tasks::AgentTaskSnapshot task = tasks::read_run_summary(std::move(interrupted.snapshot));
      tasks::mark_task_interrupted(task, reason);
      if (task.run_dir) runner::stage_run_trace(*task.run_dir, "interrupted", &app_.telemetry(), stop_);
      json duration = nullptr;
      if (task.started_at && task.finished_at) {
        duration = *task.finished_at > *task.started_at ? *task.finished_at - *task.started_at : 0;
      }
      app_.telemetry().track("norva_agent_task_end", {{"task_id", task.task_id},
                                                      {"provider", optional_json(task.provider)},
                                                      {"run_id", optional_json(task.run_id)},
                                                      {"model", optional_json(task.model)},
                                                      {"outcome", "interrupted"},
                                                      {"steps", optional_json(task.steps)},
                                                      {"input_tokens", optional_json(task.input_tokens)},
                                                      {"output_tokens", optional_json(task.output_tokens)},
                                                      {"duration_ms", duration},
                                                      {"error", telemetry::sanitize_error_text(reason)}});
      emit_task_event(app_, &registry, task.task_id, "interrupted", reason, task);
    }
  }

  shell::AppHandle app_;
  std::stop_token stop_;
  WatcherState state_;
};

}  // namespace

void watch_browser_status(const shell::AppHandle& app, std::stop_token stop) {
  BrowserStatusWatcher(app, std::move(stop)).run();
}

void spawn_browser_status_watcher(const shell::AppHandle& app) {
  // Holds one pool worker for the life of the application.
  app.spawn([app = app](std::stop_token stop) { watch_browser_status(app, std::move(stop)); });
}

}  // namespace norva::commands
