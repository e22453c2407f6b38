#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "tasks/task_event.h"
#include "tasks/task_registry.h"
#include "tasks/task_snapshot.h"

namespace norva::commands {

inline constexpr std::string_view kTaskEventName = "agent_task:event";
inline constexpr std::string_view kNotesUpdatedEventName = "agent_task:notes_updated";

// Builds the event body of `kind` ("queued", "step", "done", ...; another
// name gives an "assistant" body) carrying `text`, and publishes it.
void emit_task_event(const shell::AppHandle& app, const tasks::AgentTaskRegistry* registry, std::string_view task_id,
                     std::string_view kind, std::string text,
                     std::optional<tasks::AgentTaskSnapshot> snapshot = std::nullopt);

// Numbers the event within its task (continuing after the task's derived
// timeline; 0 when there is no registry or the registry does not hold the
// task), stamps it and emits it as agent_task:event. Never fails.
void publish_task_event(const shell::AppHandle& app, const tasks::AgentTaskRegistry* registry,
                        std::string_view task_id, tasks::AgentTaskEventKind kind,
                        std::optional<tasks::AgentTaskSnapshot> snapshot = std::nullopt);

}  // namespace norva::commands
