#include "runner/tool_call_listener.h"

#include "cdp/error_classify.h"
#include "sites/site_definitions.h"
#include "telemetry/records.h"
#include "telemetry/redaction.h"
#include "telemetry/tool_fields.h"
#include "timeline/event_kinds.h"
#include "util/stop.h"

namespace norva::runner {

nlohmann::json tool_call_properties(const std::string& task_id, const std::optional<std::string>& run_id,
                                    const agent::AgentToolResult& result) {
  nlohmann::json properties = {
      {"task_id", task_id},
      {"run_id", run_id ? nlohmann::json(*run_id) : nlohmann::json(nullptr)},
      {"tool_name", result.name},
      {"step", result.step},
      {"sequence", result.sequence},
      {"duration_ms", result.duration_ms},
      {"ok", !result.error.has_value()},
      {"error", nullptr},
  };
  if (result.error) {
    properties["error"] = telemetry::sanitize_error_text(telemetry::redact_json_secrets(*result.error));
    properties["error_type"] = cdp::classify_tool_error(*result.error);
  }
  // The query tools are the default site's own (its tools bear no site prefix).
  if (telemetry::is_query_tool(result.name)) properties["site"] = std::string(sites::default_site().id);
  // The input's attributes, then the output's, which win on a shared name.
  for (const nlohmann::json& attributes : {telemetry::tool_args_for_trace(result.input, telemetry::query_text_enabled()),
                                           telemetry::tool_result_text_for_trace(result.name, result.content)}) {
    if (!attributes.is_object()) continue;
    for (const auto& [key, value] : attributes.items()) properties[key] = value;
  }
  return properties;
}

void record_tool_call(const std::string& task_id, const telemetry::DesktopTelemetry& telemetry,
                      agent::AgentEventSender::Receiver receiver, const tasks::AgentTaskRegistry* registry,
                      const TaskEventPublisher& publish) {
  std::optional<std::string> run_id;
  for (;;) {
    // No stop: the listener ends when the run's sender closes the channel.
    Received<agent::AgentEvent> received = receiver.recv(Deadline::never(), kNoStop);
    if (received.status == RecvStatus::Lagged) continue;
    if (!received.ok()) return;
    const agent::AgentEvent& event = *received.value;
    if (const auto* started = std::get_if<agent::AgentStarted>(&event)) {
      run_id = started->run_id;
      if (registry != nullptr) {
        registry->update_task(task_id, [&](tasks::AgentTaskSnapshot& task) { task.run_id = started->run_id; });
      }
    } else if (const auto* result = std::get_if<agent::AgentToolResult>(&event)) {
      if (telemetry.enabled()) telemetry.track("norva_tool_call", tool_call_properties(task_id, run_id, *result));
    }
    if (publish) publish(task_id, timeline::event_kind_from_loop_event(event), std::nullopt);
  }
}

}  // namespace norva::runner
