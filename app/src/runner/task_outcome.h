#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/llm/usage.h"
#include "runner/task_events.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"

// Recording the moments of a task run: its start, its completion and its
// failure, in the task record, the run's files, the conversation, telemetry
// and the task's event stream. A task some other operation has finished
// meanwhile (cancelled, deleted) keeps that state: the end recordings leave
// it alone, and the start recording only takes a queued task.
namespace norva::runner {

// What the recordings of one run share.
struct TaskRecording {
  tasks::AgentTaskRegistry registry = tasks::AgentTaskRegistry::from_tasks({});
  TaskEventEmitter emit;
  telemetry::DesktopTelemetry telemetry;  // the disabled store when switched off
  std::string task_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// The result of a finished run.
struct RunOutcome {
  std::string run_id;
  std::string run_dir;
  std::string final_text;
  std::uint32_t steps = 0;
  bool partial = false;
  std::optional<std::string> degraded_reason;
  // Cut short by a lost browser (a failed recovery): the task ends
  // "interrupted", so the person can continue it once the browser is back.
  bool browser_lost = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::optional<double> estimated_cost;
  std::optional<std::string> cost_currency;
  llm::TokenUsage usage;
};

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// Marks a queued task "running" and announces it. False, with nothing
// recorded or sent, when the task is gone or no longer queued (a cancel that
// landed first stays).
bool record_task_start(const TaskRecording& run, std::string_view task_text);

// A finished run: "completed" with the outcome's figures, the conversation,
// "norva_agent_task_end" and the "completed" event; a run the lost browser
// cut short the same, but "interrupted", with the "interrupted" event
// carrying its reason.
void record_task_completion(const TaskRecording& run, const RunOutcome& outcome);

// A run whose preparation or agent loop failed with `error` (the full text;
// `coded`, the failure as the window words it, when it has a code):
// "failed", run.json and the trace's status, the trace handed to telemetry,
// the conversation, "norva_agent_task_end" and the "failed" event.
void record_task_failure(const TaskRecording& run, const std::string& error,
                         const std::optional<Coded>& coded = std::nullopt);

// Ends a task that failed before its run started: drops its run entry and,
// when it is still queued or running, records the failure as above without
// touching the run's files.
void finish_agent_task(const TaskRecording& run, const std::string& error);

}  // namespace norva::runner
