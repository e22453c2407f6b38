#pragma once

#include <optional>
#include <string>

#include "agent/loop/agent_event.h"
#include "runner/task_events.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"

namespace norva::runner {

// The properties of "norva_tool_call" for a finished tool call.
nlohmann::json tool_call_properties(const std::string& task_id, const std::optional<std::string>& run_id,
                                    const agent::AgentToolResult& result);

// Forwards every event of a run's broadcast to the front end as a task event,
// records "norva_tool_call" for each finished tool call and writes the run's
// id into the task as soon as the run announces it. Runs until the broadcast
// closes. A listener that falls behind skips what it lost and goes on: ending
// would freeze the task's live log until the run ends.
void record_tool_call(const std::string& task_id, const telemetry::DesktopTelemetry& telemetry,
                      agent::AgentEventSender::Receiver receiver, const tasks::AgentTaskRegistry* registry,
                      const TaskEventPublisher& publish);

}  // namespace norva::runner
