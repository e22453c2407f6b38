#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runner/task_events.h"
#include "runtime/norva_runtime.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"
#include "util/task_pool.h"

// Cancelling and deleting agent tasks.
namespace norva::runner {

// What the cancel and delete commands work with.
struct TaskControl {
  tasks::AgentTaskRegistry registry = tasks::AgentTaskRegistry::from_tasks({});
  TaskEventEmitter emit;
  telemetry::DesktopTelemetry telemetry;
  std::shared_ptr<runtime::NorvaRuntime> runtime;
  // Runs work that outlives a command; empty: on the caller's thread.
  std::function<void(std::function<void(std::stop_token)>)> spawn;
};

// The registry part of a cancel: a queued or running task becomes
// "cancelled" (its runner's handle removed and handed back); any task's
// tasks.json is rewritten. Throws "unknown task: <id>".
struct CancelledTask {
  bool was_active = false;
  std::optional<tasks::RunHandle> run_handle;
  std::optional<std::string> target_id;  // the tab named before the cancel
  tasks::AgentTaskSnapshot snapshot;     // refreshed from its run directory
};
CancelledTask cancel_task(const tasks::AgentTaskRegistry& registry, const std::string& task_id);

// Stops a queued or running task: its runner, its tab, the run's books,
// telemetry and a "cancelled" event. A finished task only loses its tab.
// Returns the task's summary JSON.
std::string agent_task_cancel(const TaskControl& control, const std::string& task_id);

// Removes a finished task from the registry, its tab and, in the background,
// its staged trace and directories. Throws "unknown task: <id>" or "task is
// still active; cancel it before deleting".
void agent_task_delete(const TaskControl& control, const std::string& task_id);

// The background part of a delete: waits briefly for a trace staging a cancel
// started, stages the trace of an unfinished run, then removes the directories.
void clean_up_deleted_task(const std::string& status, const std::vector<std::string>& directories,
                           const std::string& task_id, const std::optional<std::string>& run_dir,
                           const telemetry::DesktopTelemetry& telemetry, std::stop_token stop);

}  // namespace norva::runner
