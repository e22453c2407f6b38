#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/task_snapshot.h"
#include "util/coded.h"

// One progress event of an agent task: the payload of agent_task:event and
// the item of a task's timeline.
namespace norva::tasks {

// A structured card of a tool result ("xhs_note", "xhs_comments", ...).
struct TaskEventEntity {
  std::string type;
  nlohmann::json data;
  bool operator==(const TaskEventEntity&) const = default;
};

// The 18 kinds, each with its own fields in their written order. Every kind
// carries a readable `text`.
namespace event_kinds {

struct Queued {
  std::string text;
  bool operator==(const Queued&) const = default;
};
struct Running {
  std::string text;
  bool operator==(const Running&) const = default;
};
struct Started {
  std::string run_id;
  std::string task;
  std::string model;
  std::string text;
  bool operator==(const Started&) const = default;
};
struct Tab {
  std::string text;
  std::optional<std::string> target_id;
  bool operator==(const Tab&) const = default;
};
struct Step {
  std::uint32_t step = 0;
  std::string text;
  bool operator==(const Step&) const = default;
};
struct Assistant {
  std::uint32_t step = 0;
  std::string text;
  bool operator==(const Assistant&) const = default;
};
struct Reasoning {
  std::uint32_t step = 0;
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct ToolCall {
  std::string id;
  std::uint32_t step = 0;
  std::uint32_t sequence_in_step = 0;
  std::string name;
  std::string label;
  nlohmann::json args;
  std::uint32_t repeat_count = 0;
  std::string text;
  bool operator==(const ToolCall&) const = default;
};
struct ToolProgress {
  std::string id;
  std::uint32_t step = 0;
  std::uint32_t sequence_in_step = 0;
  std::string name;
  std::string phase;
  std::string progress_status;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> item_index;
  std::optional<std::string> title;
  std::string text;
  bool operator==(const ToolProgress&) const = default;
};
struct ToolResult {
  std::string id;
  std::uint32_t step = 0;
  std::uint32_t sequence_in_step = 0;
  std::string name;
  std::string label;
  nlohmann::json args;
  bool ok = true;
  std::string summary;
  std::uint64_t duration_ms = 0;
  std::vector<TaskEventEntity> entities;
  std::optional<std::string> error;
  std::optional<std::string> result_file;
  std::string text;
  // The notes the call's answer holds, as the window words them
  // (util/coded.h), with the English beside each.
  std::vector<CodedText> notes;
  bool operator==(const ToolResult&) const = default;
};
struct ToolError {
  std::string id;
  std::uint32_t step = 0;
  std::uint32_t sequence_in_step = 0;
  std::string name;
  std::string label;
  nlohmann::json args;
  bool ok = false;
  std::string summary;
  std::uint64_t duration_ms = 0;
  std::vector<TaskEventEntity> entities;
  std::string error;  // always written, also when empty
  std::optional<std::string> result_file;
  std::string text;
  // The error as the window words it (util/coded.h), when it has a code.
  std::optional<Coded> coded;
  // As for ToolResult.
  std::vector<CodedText> notes;
  bool operator==(const ToolError&) const = default;
};
struct ApiError {
  std::uint32_t step = 0;
  std::string message;
  std::string text;
  // The failure as the window words it; written only when known.
  std::optional<Coded> coded;
  bool operator==(const ApiError&) const = default;
};
struct Done {
  std::optional<std::string> run_id;
  std::uint32_t steps = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<double> estimated_cost;
  std::optional<std::string> cost_currency;
  bool partial = false;
  std::optional<std::string> degraded_reason;
  std::string text;
  bool operator==(const Done&) const = default;
};
struct Completed {
  std::string text;
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::string text;
  // As for ApiError: the failure as the window words it, when known.
  std::optional<Coded> coded;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  std::string text;
  bool operator==(const Cancelled&) const = default;
};
struct Interrupted {
  std::string text;
  bool operator==(const Interrupted&) const = default;
};
// A site's login wait asks the person to sign in to `site` while the model's
// call `id` waits, from `requested_at`; `ended_at` (both milliseconds since
// the Unix epoch) once the wait is over, with how it ended. The text is
// "<site>_login_required".
struct SignIn {
  std::string id;
  std::string site;
  std::optional<std::uint64_t> requested_at;
  std::optional<std::uint64_t> ended_at;
  // How the wait ended: "signed_in", "timed_out" or "stopped".
  std::optional<std::string> outcome;
  std::string text;
  bool operator==(const SignIn&) const = default;
};

}  // namespace event_kinds

using AgentTaskEventKind =
    std::variant<event_kinds::Queued, event_kinds::Running, event_kinds::Started, event_kinds::Tab,
                 event_kinds::Step, event_kinds::Assistant, event_kinds::Reasoning, event_kinds::ToolCall,
                 event_kinds::ToolProgress, event_kinds::ToolResult, event_kinds::ToolError,
                 event_kinds::ApiError, event_kinds::Done, event_kinds::Completed, event_kinds::Failed,
                 event_kinds::Cancelled, event_kinds::Interrupted, event_kinds::SignIn>;

// The kind's name as written to JSON ("queued", "tool_result", ...).
std::string_view kind_name(const AgentTaskEventKind& kind);
const std::string& kind_text(const AgentTaskEventKind& kind);

template <class Kind>
bool holds_kind(const AgentTaskEventKind& kind) {
  return std::holds_alternative<Kind>(kind);
}

struct AgentTaskEvent {
  std::string task_id;
  AgentTaskEventKind kind;
  std::optional<AgentTaskSnapshot> snapshot;
  std::uint64_t sequence = 0;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch

  // An event of the task stamped now (0 before 1970). Spelled `create`
  // because `new` is taken.
  static AgentTaskEvent create(const AgentTaskSnapshot& task, AgentTaskEventKind kind,
                               std::optional<AgentTaskSnapshot> snapshot, std::uint64_t sequence);
  // The same from a task id, with sequence 0.
  static AgentTaskEvent unnumbered(std::string task_id, AgentTaskEventKind kind,
                                   std::optional<AgentTaskSnapshot> snapshot);

  // task_id, kind, the kind's fields (absent optional fields left out),
  // snapshot (only when carried, in its full form), sequence, created_at.
  nlohmann::ordered_json to_json() const;
  std::string json_text() const;

  bool operator==(const AgentTaskEvent&) const = default;
};

// A JSON array of events in list order; "[]" for none.
std::string events_json(const std::vector<AgentTaskEvent>& events);

}  // namespace norva::tasks
