#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/task_event.h"
#include "tasks/task_snapshot.h"

namespace norva::runner {

// Publishes one task event (kind, text, optional snapshot) to the front end,
// numbered by the task registry.
using TaskEventEmitter = std::function<void(std::string_view task_id, std::string_view kind, std::string text,
                                            std::optional<tasks::AgentTaskSnapshot> snapshot)>;

// Publishes one task event with a typed body, as the run's listener forwards
// the agent loop's events.
using TaskEventPublisher = std::function<void(std::string_view task_id, tasks::AgentTaskEventKind kind,
                                              std::optional<tasks::AgentTaskSnapshot> snapshot)>;

}  // namespace norva::runner
