#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/loop/agent_event.h"
#include "tasks/task_event.h"
#include "tasks/task_snapshot.h"

// Task event kinds from a kind name and a text, and from the agent loop's
// events.
namespace norva::timeline {

// Phase and status codes of a tool's progress reports.
inline constexpr std::uint8_t kProgressPhaseOcr = 2;
inline constexpr std::uint8_t kProgressItemStarted = 0;
inline constexpr std::uint8_t kProgressItemCompleted = 1;

// The kind named (exactly; an unknown name gives an assistant kind) carrying
// the clipped text; "step" and "done" take their number from the text.
tasks::AgentTaskEventKind event_kind_from_text(std::string_view kind_name, std::string text);
tasks::AgentTaskEventKind task_event_payload(std::string_view kind_name, std::string text);

// The first run of ASCII digits in the text as an unsigned 32-bit number;
// nothing when there is none or it does not fit.
std::optional<std::uint32_t> first_number_in(std::string_view text);

tasks::AgentTaskEventKind event_kind_from_loop_event(const agent::AgentEvent& event);

// The event of the task (its id), stamped now.
tasks::AgentTaskEvent make_task_event(const tasks::AgentTaskSnapshot& task, tasks::AgentTaskEventKind kind,
                                      std::optional<tasks::AgentTaskSnapshot> snapshot, std::uint64_t sequence);

}  // namespace norva::timeline
