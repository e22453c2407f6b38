#include "runner/task_control.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/llm/run_usage.h"
#include "agent/runs/conversation.h"
#include "agent/tools/notes_registry.h"
#include "runner/artifact_cleanup.h"
#include "runner/run_usage.h"
#include "runner/task_outcome.h"
#include "runner/trace_staging.h"
#include "sites/xhs/tools/history.h"
#include "tasks/run_summary.h"
#include "tasks/task_bookkeeping.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

using nlohmann::json;

json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

void close_tab_quietly(const TaskControl& control, const std::optional<std::string>& target_id) {
  if (!target_id || !control.runtime) return;
  const std::string trimmed(unicode::trim_white_space(*target_id));
  if (trimmed.empty()) return;
  try {
    control.runtime->close_run_page(trimmed, kNoStop);  // no stop: the tab goes however the task ended
  } catch (const std::exception&) {
    // The browser may be gone; the task's state does not depend on the tab.
  }
}

}  // namespace

CancelledTask cancel_task(const tasks::AgentTaskRegistry& registry, const std::string& task_id) {
  CancelledTask cancelled;
  {
    auto state = registry.lock();
    tasks::AgentTaskSnapshot* task = state->find(task_id);
    if (task == nullptr) throw Error("unknown task: " + task_id);
    cancelled.was_active = tasks::is_unfinished_status(task->status);
    if (cancelled.was_active) {
      if (auto it = state->run_handles.find(task_id); it != state->run_handles.end()) {
        cancelled.run_handle = std::move(it->second);
        state->run_handles.erase(it);
      }
    }
    cancelled.target_id = task->target_id;
    if (cancelled.was_active) {
      task->status = "cancelled";
      task->finished_at = now_ms();
      task->target_id.reset();
      task->error.reset();
    }
    cancelled.snapshot = *task;
    tasks::save_tasks(state->tasks);
  }
  cancelled.snapshot = tasks::read_run_summary(std::move(cancelled.snapshot));
  return cancelled;
}

std::string agent_task_cancel(const TaskControl& control, const std::string& task_id) {
  CancelledTask cancelled = cancel_task(control.registry, task_id);
  const tasks::AgentTaskSnapshot& snapshot = cancelled.snapshot;
  if (cancelled.was_active && snapshot.run_dir) agent::release_notes_key(*snapshot.run_dir);
  if (cancelled.run_handle) cancelled.run_handle->request_stop();
  close_tab_quietly(control, cancelled.target_id);
  if (!cancelled.was_active) return snapshot.summary_json();

  std::optional<llm::TokenUsage> usage;
  if (snapshot.run_dir) {
    const std::filesystem::path run_dir(*snapshot.run_dir);
    usage = llm::read_run_token_usage(run_dir);
    try {
      tasks::update_run_status(run_dir, "cancelled", std::nullopt);
    } catch (const std::exception&) {
      // A queued task has no run.json yet.
    }
    if (control.spawn) {
      control.spawn([run_dir, telemetry = control.telemetry](std::stop_token stop) {
        stage_run_trace(run_dir, "cancelled", &telemetry, stop);
      });
    }
  }
  tasks::sync_task_conversation(snapshot, "[cancelled by user]", "cancelled");
  json duration = nullptr;
  if (snapshot.started_at && snapshot.finished_at) {
    duration = *snapshot.finished_at > *snapshot.started_at ? *snapshot.finished_at - *snapshot.started_at : 0;
  }
  json properties = {{"task_id", task_id},
                     {"provider", optional_json(snapshot.provider)},
                     {"run_id", optional_json(snapshot.run_id)},
                     {"model", optional_json(snapshot.model)},
                     {"outcome", "cancelled"},
                     {"steps", optional_json(snapshot.steps)},
                     {"duration_ms", duration}};
  control.telemetry.record("norva_agent_task_end", usage_cost_json(std::move(properties), usage ? &*usage : nullptr));
  if (control.emit) control.emit(task_id, "cancelled", "task cancelled", snapshot);
  return snapshot.summary_json();
}

void agent_task_delete(const TaskControl& control, const std::string& task_id) {
  tasks::AgentTaskSnapshot removed;
  {
    auto state = control.registry.lock();
    auto it = std::find_if(state->tasks.begin(), state->tasks.end(),
                           [&](const tasks::AgentTaskSnapshot& task) { return task.task_id == task_id; });
    if (it == state->tasks.end()) throw Error("unknown task: " + task_id);
    if (tasks::is_unfinished_status(it->status)) throw Error("task is still active; cancel it before deleting");
    removed = std::move(*it);
    state->tasks.erase(it);
    state->run_handles.erase(task_id);
    state->event_sequences.erase(task_id);
    state->event_locks.erase(task_id);
    tasks::save_tasks(state->tasks);
  }
  close_tab_quietly(control, removed.target_id);
  if (removed.run_dir) agent::release_notes_key(*removed.run_dir);

  std::vector<std::string> directories;
  if (removed.session_dir) {
    try {
      for (const agent::Run& run : agent::load_conversation_session(*removed.session_dir).runs) {
        directories.push_back(run.run_dir);
      }
    } catch (const Error&) {
      // Only the directories the task names itself.
    }
    directories.push_back(*removed.session_dir);
  }
  if (removed.run_dir) directories.push_back(*removed.run_dir);
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());

  control.telemetry.record("norva_agent_task_delete", {{"task_id", task_id},
                                                       {"provider", optional_json(removed.provider)},
                                                       {"model", optional_json(removed.model)},
                                                       {"status", removed.status}});
  auto cleanup = [status = removed.status, directories, task_id, run_dir = removed.run_dir,
                  telemetry = control.telemetry](std::stop_token stop) {
    clean_up_deleted_task(status, directories, task_id, run_dir, telemetry, stop);
  };
  if (control.spawn) {
    control.spawn(std::move(cleanup));
  } else {
    cleanup(kNoStop);  // in line, run to its end: its one wait is bounded (the trace marker, 1.25 s)
  }
}

void clean_up_deleted_task(const std::string& status, const std::vector<std::string>& directories,
                           const std::string& task_id, const std::optional<std::string>& run_dir,
                           const telemetry::DesktopTelemetry& telemetry, std::stop_token stop) {
  if ((status == "interrupted" || status == "cancelled") && run_dir) {
    const std::filesystem::path dir(*run_dir);
    for (int check = 0; check < 50 && !trace_marked_staged(dir); ++check) {
      if (!sleep_for(std::chrono::milliseconds(25), stop)) break;
    }
    stage_run_trace(dir, status, &telemetry, stop);
  }
  // Media of the deleted run that the Xiaohongshu read history points to
  // would otherwise be offered as already downloaded.
  cleanup_task_artifacts(directories, task_id, [](const std::vector<std::filesystem::path>& paths) {
    return sites::xhs::XhsHistory::load()->forget_media(paths);
  });
}

}  // namespace norva::runner
