#include "timeline/event_kinds.h"

#include <limits>

#include <fmt/format.h>

#include "timeline/event_builders.h"

namespace norva::timeline {
namespace {

namespace k = tasks::event_kinds;
using tasks::AgentTaskEventKind;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string progress_text(const agent::AgentToolProgress& event) {
  const auto& p = event.progress;
  std::string text = fmt::format("{} {}/{}", p.phase == kProgressPhaseOcr ? "ocr" : "reading",
                                 p.item_index ? *p.item_index : p.current, p.total);
  if (p.title && !p.title->empty()) text += fmt::format(" \u00b7 {}", *p.title);
  return clip_event_text(text);
}

std::string progress_status(std::uint8_t status) {
  if (status == kProgressItemStarted) return "item_started";
  if (status == kProgressItemCompleted) return "item_completed";
  return "finished";
}

}  // namespace

std::optional<std::uint32_t> first_number_in(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && !(text[pos] >= '0' && text[pos] <= '9')) ++pos;
  if (pos == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

AgentTaskEventKind event_kind_from_text(std::string_view name, std::string text) {
  text = clip_event_text(text);
  if (name == "queued") return k::Queued{std::move(text)};
  if (name == "running") return k::Running{std::move(text)};
  if (name == "started") return k::Started{"", "", "", std::move(text)};
  if (name == "tab") return k::Tab{std::move(text), std::nullopt};
  if (name == "step") return k::Step{first_number_in(text).value_or(0), std::move(text)};
  if (name == "reasoning") return k::Reasoning{0, std::move(text)};
  if (name == "tool_call") {
    k::ToolCall kind;
    kind.name = "tool";
    kind.label = "tool";
    kind.text = std::move(text);
    return kind;
  }
  if (name == "tool_progress") {
    k::ToolProgress kind;
    kind.name = "tool";
    kind.phase = "reading";
    kind.progress_status = "item_started";
    kind.text = std::move(text);
    return kind;
  }
  if (name == "tool_result") {
    k::ToolResult kind;
    kind.name = "tool";
    kind.label = "tool";
    kind.ok = true;
    kind.summary = text;
    kind.text = std::move(text);
    return kind;
  }
  if (name == "tool_error") {
    k::ToolError kind;
    kind.name = "tool";
    kind.label = "tool";
    kind.ok = false;
    kind.error = text;
    kind.text = std::move(text);
    return kind;
  }
  if (name == "api_error") return k::ApiError{0, text, std::move(text)};
  if (name == "done") {
    k::Done kind;
    kind.steps = first_number_in(text).value_or(0);
    kind.text = std::move(text);
    return kind;
  }
  if (name == "completed") return k::Completed{std::move(text)};
  if (name == "failed") return k::Failed{std::move(text)};
  if (name == "cancelled") return k::Cancelled{std::move(text)};
  if (name == "interrupted") return k::Interrupted{std::move(text)};
  return k::Assistant{0, std::move(text)};  // "assistant" and any unknown name
}

AgentTaskEventKind task_event_payload(std::string_view kind_name, std::string text) {
  return event_kind_from_text(kind_name, std::move(text));
}

AgentTaskEventKind event_kind_from_loop_event(const agent::AgentEvent& event) {
  return std::visit(
      Overloaded{
          [](const agent::AgentStarted& e) -> AgentTaskEventKind {
            return k::Started{e.run_id, e.task, e.model_label, started_text(e.task, e.run_id, e.model_label)};
          },
          [](const agent::AgentStep& e) -> AgentTaskEventKind {
            if (e.answering_ms == 0) return k::Step{e.step, ""};
            return k::Step{e.step, fmt::format("model still answering ({} s)", e.answering_ms / 1000)};
          },
          [](const agent::AgentAssistant& e) -> AgentTaskEventKind {
            return k::Assistant{e.step, clip_event_text(e.text)};
          },
          [](const agent::AgentReasoning& e) -> AgentTaskEventKind {
            return k::Reasoning{e.step, clip_event_text(e.text)};
          },
          [](const agent::AgentToolCall& e) -> AgentTaskEventKind {
            return tool_call_kind(e.id, e.step, e.sequence, e.name, e.input, e.repeat_count);
          },
          [](const agent::AgentToolProgress& e) -> AgentTaskEventKind {
            k::ToolProgress kind;
            kind.id = e.id;
            kind.step = e.step;
            kind.sequence_in_step = e.sequence;
            kind.name = e.name;
            kind.phase = e.progress.phase == kProgressPhaseOcr ? "ocr" : "reading";
            kind.progress_status = progress_status(e.progress.status);
            kind.current = e.progress.current;
            kind.total = e.progress.total;
            kind.item_index = e.progress.item_index;
            kind.title = e.progress.title;
            kind.text = progress_text(e);
            return kind;
          },
          [](const agent::AgentToolResult& e) -> AgentTaskEventKind {
            return tool_result_kind(e.id, e.step, e.sequence, e.name, e.input, e.summary, e.duration_ms, e.error,
                                    e.content, std::nullopt, e.coded, e.notes);
          },
          [](const agent::AgentApiError& e) -> AgentTaskEventKind {
            return k::ApiError{e.step, e.message, e.message, e.coded};
          },
          [](const agent::AgentDone& e) -> AgentTaskEventKind {
            k::Done kind;
            kind.run_id = e.run_id;
            kind.steps = e.steps;
            kind.partial = e.partial;
            kind.degraded_reason = e.degraded_reason;
            kind.text = "done";
            return kind;
          },
      },
      event);
}

tasks::AgentTaskEvent make_task_event(const tasks::AgentTaskSnapshot& task, AgentTaskEventKind kind,
                                      std::optional<tasks::AgentTaskSnapshot> snapshot, std::uint64_t sequence) {
  return tasks::AgentTaskEvent::create(task, std::move(kind), std::move(snapshot), sequence);
}

}  // namespace norva::timeline
