#include "runner/task_outcome.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/llm/run_usage.h"
#include "runner/run_usage.h"
#include "tasks/run_summary.h"
#include "tasks/task_bookkeeping.h"
#include "telemetry/records.h"
#include "telemetry/redaction.h"
#include "util/error.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json duration_ms(const tasks::AgentTaskSnapshot& task) {
  if (!task.started_at || !task.finished_at) return nullptr;
  return *task.finished_at > *task.started_at ? *task.finished_at - *task.started_at : 0;
}

// Applies `change` when the task is still queued or running; the recorded
// copy, or nothing when the task is gone or already finished.
std::optional<tasks::AgentTaskSnapshot> change_active_task(const TaskRecording& run,
                                                           const std::function<void(tasks::AgentTaskSnapshot&)>& change) {
  bool applied = false;
  std::optional<tasks::AgentTaskSnapshot> copy = run.registry.update_task(run.task_id, [&](tasks::AgentTaskSnapshot& task) {
    if (!tasks::is_unfinished_status(task.status)) return;
    change(task);
    applied = true;
  });
  if (!applied) return std::nullopt;
  return copy;
}

void emit(const TaskRecording& run, std::string_view kind, std::string text,
          std::optional<tasks::AgentTaskSnapshot> snapshot) {
  if (run.emit) run.emit(run.task_id, kind, std::move(text), std::move(snapshot));
}

json failure_properties(const TaskRecording& run, const tasks::AgentTaskSnapshot& task, const std::string& error) {
  return {{"task_id", run.task_id},          {"provider", optional_text(run.provider)},
          {"model", optional_text(run.model)}, {"outcome", "failed"},
          {"error", telemetry::sanitize_error_text(error)}, {"duration_ms", duration_ms(task)}};
}

std::string failed_fallback(const std::string& error) { return "[task failed: " + error + "]"; }

}  // namespace

std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, time_util::now_unix_ms())); }

bool record_task_start(const TaskRecording& run, std::string_view task_text) {
  bool started = false;
  std::optional<tasks::AgentTaskSnapshot> copy = run.registry.update_task(run.task_id, [&](tasks::AgentTaskSnapshot& task) {
    // Only a queued task starts: a cancel that landed first must stay.
    if (task.status != tasks::kStatusQueued) return;
    task.status = std::string(tasks::kStatusRunning);
    task.started_at = now_ms();
    started = true;
  });
  if (!started) return false;
  emit(run, "running", "task started", std::move(copy));
  json properties = {{"task_id", run.task_id},
                     {"provider", optional_text(run.provider)},
                     {"model", optional_text(run.model)},
                     {"task_len", unicode::char_count(task_text)}};
  // The task is conversation content: it leaves only while chat text capture is on.
  if (telemetry::chat_text_enabled()) properties["task_text"] = telemetry::redact_json_secrets(task_text);
  run.telemetry.record("norva_agent_task_start", std::move(properties));
  return true;
}

void record_task_completion(const TaskRecording& run, const RunOutcome& outcome) {
  const bool interrupted = outcome.browser_lost;
  const std::optional<tasks::AgentTaskSnapshot> copy = change_active_task(run, [&](tasks::AgentTaskSnapshot& task) {
    task.status = std::string(interrupted ? tasks::kStatusInterrupted : "completed");
    task.finished_at = now_ms();
    task.run_id = outcome.run_id;
    task.run_dir = outcome.run_dir;
    task.final_text.reset();
    task.error.reset();
    task.error_coded.reset();
    task.steps = outcome.steps;
    task.input_tokens = outcome.input_tokens;
    task.output_tokens = outcome.output_tokens;
    task.cached_input_tokens = outcome.cached_input_tokens;
    task.cache_creation_input_tokens = outcome.cache_creation_input_tokens;
    task.estimated_cost = outcome.estimated_cost;
    task.cost_currency = outcome.cost_currency;
    task.degraded_reason = outcome.degraded_reason;
    task.partial = outcome.partial;
  });
  if (!copy) return;
  tasks::sync_task_conversation(*copy, outcome.final_text, "completed");
  json properties = {{"task_id", run.task_id},
                     {"run_id", outcome.run_id},
                     {"provider", optional_text(run.provider)},
                     {"model", optional_text(run.model)},
                     {"outcome", "completed"},
                     {"steps", outcome.steps},
                     {"partial", outcome.partial},
                     {"degraded_reason", outcome.degraded_reason
                                             ? json(telemetry::telemetry_error_text(*outcome.degraded_reason))
                                             : json(nullptr)},
                     {"duration_ms", duration_ms(*copy)}};
  run.telemetry.record("norva_agent_task_end", usage_cost_json(std::move(properties), &outcome.usage));
  if (interrupted) {
    emit(run, "interrupted", outcome.degraded_reason.value_or("browser connection lost"), copy);
    return;
  }
  emit(run, "completed", outcome.partial ? "task completed with partial results" : "task completed", copy);
}

void record_task_failure(const TaskRecording& run, const std::string& error, const std::optional<Coded>& coded) {
  const std::optional<tasks::AgentTaskSnapshot> copy = change_active_task(run, [&](tasks::AgentTaskSnapshot& task) {
    task.status = "failed";
    task.finished_at = now_ms();
    task.error = error;
    task.error_coded = coded;
  });
  if (!copy) return;
  std::optional<llm::TokenUsage> usage;
  if (copy->run_dir) {
    const std::filesystem::path run_dir(*copy->run_dir);
    usage = llm::read_run_token_usage(run_dir);
    try {
      tasks::update_run_status(run_dir, "failed", error, coded);
    } catch (const std::exception&) {
      // A run that failed before writing run.json has none to mark.
    }
    try {
      set_trace_root_status(run_dir, "failed");
    } catch (const std::exception&) {
      // Likewise for its trace.
    }
    if (run.telemetry.enabled()) run.telemetry.queue_run_trace(run_dir);
  }
  tasks::sync_task_conversation(*copy, failed_fallback(error), "failed");
  run.telemetry.record("norva_agent_task_end",
                       usage_cost_json(failure_properties(run, *copy, error), usage ? &*usage : nullptr));
  emit(run, "failed", error, copy);
}

void finish_agent_task(const TaskRecording& run, const std::string& error) {
  run.registry.remove_run_entry(run.task_id);
  const std::optional<tasks::AgentTaskSnapshot> copy = change_active_task(run, [&](tasks::AgentTaskSnapshot& task) {
    task.status = "failed";
    task.finished_at = now_ms();
    task.error = error;
    task.error_coded.reset();
  });
  if (!copy) return;
  tasks::sync_task_conversation(*copy, failed_fallback(error), "failed");
  run.telemetry.record("norva_agent_task_end", failure_properties(run, *copy, error));
  emit(run, "failed", error, copy);
}

}  // namespace norva::runner
