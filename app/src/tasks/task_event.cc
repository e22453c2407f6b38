#include "tasks/task_event.h"

#include <cmath>

#include "agent/runs/record_json.h"
#include "util/json.h"

namespace norva::tasks {
namespace {

using nlohmann::ordered_json;
namespace k = event_kinds;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <class T>
void put_optional(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

ordered_json entities_json(const std::vector<TaskEventEntity>& entities) {
  ordered_json out = ordered_json::array();
  for (const auto& entity : entities) {
    ordered_json item;
    item["type"] = entity.type;
    item["data"] = entity.data;
    out.push_back(std::move(item));
  }
  return out;
}

// The fields shared by tool_result and tool_error, up to `entities`.
template <class Kind>
void put_tool_outcome(ordered_json& out, const Kind& kind) {
  out["id"] = kind.id;
  out["step"] = kind.step;
  out["sequence_in_step"] = kind.sequence_in_step;
  out["name"] = kind.name;
  out["label"] = kind.label;
  out["args"] = kind.args;
  out["ok"] = kind.ok;
  out["summary"] = kind.summary;
  out["duration_ms"] = kind.duration_ms;
  out["entities"] = entities_json(kind.entities);
  if (!kind.notes.empty()) {
    ordered_json notes = ordered_json::array();
    for (const CodedText& note : kind.notes) notes.push_back(note.to_json());
    out["coded_notes"] = std::move(notes);
  }
}

void put_kind_fields(ordered_json& out, const AgentTaskEventKind& kind) {
  std::visit(Overloaded{
                 [&](const k::Started& e) {
                   out["run_id"] = e.run_id;
                   out["task"] = e.task;
                   out["model"] = e.model;
                   out["text"] = e.text;
                 },
                 [&](const k::Tab& e) {
                   out["text"] = e.text;
                   put_optional(out, "target_id", e.target_id);
                 },
                 [&](const k::Step& e) {
                   out["step"] = e.step;
                   out["text"] = e.text;
                 },
                 [&](const k::Assistant& e) {
                   out["step"] = e.step;
                   out["text"] = e.text;
                 },
                 [&](const k::Reasoning& e) {
                   out["step"] = e.step;
                   out["text"] = e.text;
                 },
                 [&](const k::ToolCall& e) {
                   out["id"] = e.id;
                   out["step"] = e.step;
                   out["sequence_in_step"] = e.sequence_in_step;
                   out["name"] = e.name;
                   out["label"] = e.label;
                   out["args"] = e.args;
                   out["repeat_count"] = e.repeat_count;
                   out["text"] = e.text;
                 },
                 [&](const k::ToolProgress& e) {
                   out["id"] = e.id;
                   out["step"] = e.step;
                   out["sequence_in_step"] = e.sequence_in_step;
                   out["name"] = e.name;
                   out["phase"] = e.phase;
                   out["progress_status"] = e.progress_status;
                   out["current"] = e.current;
                   out["total"] = e.total;
                   put_optional(out, "item_index", e.item_index);
                   put_optional(out, "title", e.title);
                   out["text"] = e.text;
                 },
                 [&](const k::ToolResult& e) {
                   put_tool_outcome(out, e);
                   put_optional(out, "error", e.error);
                   put_optional(out, "result_file", e.result_file);
                   out["text"] = e.text;
                 },
                 [&](const k::ToolError& e) {
                   put_tool_outcome(out, e);
                   out["error"] = e.error;
                   put_optional(out, "result_file", e.result_file);
                   out["text"] = e.text;
                   if (e.coded) out["coded"] = e.coded->to_json();
                 },
                 [&](const k::ApiError& e) {
                   out["step"] = e.step;
                   out["message"] = e.message;
                   out["text"] = e.text;
                   if (e.coded) out["coded"] = e.coded->to_json();
                 },
                 [&](const k::Failed& e) {
                   out["text"] = e.text;
                   if (e.coded) out["coded"] = e.coded->to_json();
                 },
                 [&](const k::Done& e) {
                   put_optional(out, "run_id", e.run_id);
                   out["steps"] = e.steps;
                   put_optional(out, "duration_ms", e.duration_ms);
                   put_optional(out, "input_tokens", e.input_tokens);
                   put_optional(out, "output_tokens", e.output_tokens);
                   put_optional(out, "cached_input_tokens", e.cached_input_tokens);
                   put_optional(out, "cache_creation_input_tokens", e.cache_creation_input_tokens);
                   if (e.estimated_cost) {
                     out["estimated_cost"] = std::isfinite(*e.estimated_cost) ? ordered_json(*e.estimated_cost)
                                                                              : ordered_json(nullptr);
                   }
                   put_optional(out, "cost_currency", e.cost_currency);
                   out["partial"] = e.partial;
                   put_optional(out, "degraded_reason", e.degraded_reason);
                   out["text"] = e.text;
                 },
                 [&](const k::SignIn& e) {
                   out["id"] = e.id;
                   out["site"] = e.site;
                   put_optional(out, "requested_at", e.requested_at);
                   put_optional(out, "ended_at", e.ended_at);
                   put_optional(out, "outcome", e.outcome);
                   out["text"] = e.text;
                 },
                 // queued, running, completed, cancelled, interrupted
                 [&](const auto& e) { out["text"] = e.text; },
             },
             kind);
}

}  // namespace

std::string_view kind_name(const AgentTaskEventKind& kind) {
  static constexpr std::string_view kNames[] = {
      "queued",     "running",    "started", "tab",       "step",   "assistant", "reasoning", "tool_call",   "tool_progress",
      "tool_result", "tool_error", "api_error", "done", "completed", "failed", "cancelled", "interrupted", "sign_in"};
  static_assert(std::size(kNames) == std::variant_size_v<AgentTaskEventKind>);
  return kNames[kind.index()];
}

const std::string& kind_text(const AgentTaskEventKind& kind) {
  return std::visit([](const auto& e) -> const std::string& { return e.text; }, kind);
}

AgentTaskEvent AgentTaskEvent::create(const AgentTaskSnapshot& task, AgentTaskEventKind kind,
                                      std::optional<AgentTaskSnapshot> snapshot, std::uint64_t sequence) {
  return AgentTaskEvent{task.task_id, std::move(kind), std::move(snapshot), sequence, agent::unix_millis_now()};
}

AgentTaskEvent AgentTaskEvent::unnumbered(std::string task_id, AgentTaskEventKind kind,
                                          std::optional<AgentTaskSnapshot> snapshot) {
  return AgentTaskEvent{std::move(task_id), std::move(kind), std::move(snapshot), 0, agent::unix_millis_now()};
}

ordered_json AgentTaskEvent::to_json() const {
  ordered_json out = ordered_json::object();
  out["task_id"] = task_id;
  out["kind"] = kind_name(kind);
  put_kind_fields(out, kind);
  if (snapshot) out["snapshot"] = snapshot->summary_value();
  out["sequence"] = sequence;
  out["created_at"] = created_at;
  return out;
}

std::string AgentTaskEvent::json_text() const { return norva::json::dump_lossy(to_json()); }

std::string events_json(const std::vector<AgentTaskEvent>& events) {
  ordered_json out = ordered_json::array();
  for (const auto& event : events) out.push_back(event.to_json());
  return norva::json::dump_lossy(out);
}

}  // namespace norva::tasks
