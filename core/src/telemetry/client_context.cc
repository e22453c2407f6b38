#include "telemetry/client_context.h"

#include "platform/machine_info.h"
#include "util/unicode.h"

namespace norva::telemetry {
namespace {

bool is_blank(const std::string& text) { return unicode::trim_white_space(text).empty(); }

nlohmann::json string_attribute_object(std::string_view key, std::string_view value) {
  return {{"key", key}, {"value", {{"stringValue", value}}}};
}

}  // namespace

nlohmann::json client_context_attributes(nlohmann::json properties, const TelemetryContext& context,
                                         std::uint64_t created_at_ms) {
  nlohmann::json out = properties.is_object() ? std::move(properties)
                                              : nlohmann::json{{"value", std::move(properties)}};
  out["schema_version"] = 1;
  out["app"] = "norva";
  out["source"] = "desktop";
  out["app_version"] = app_version();
  out["platform"] = "linux";
  out["session_id"] = context.app_session_id;
  out["created_at_ms"] = created_at_ms;
  const platform::MachineInfo& machine = platform::machine_info();
  if (!is_blank(machine.os_version)) out["os_version"] = machine.os_version;
  if (!is_blank(machine.os_kernel_version)) out["os_kernel_version"] = machine.os_kernel_version;
  if (machine.memory_total_mb) out["memory_total_mb"] = *machine.memory_total_mb;
  if (machine.cpu_count) out["cpu_count"] = *machine.cpu_count;
  if (!is_blank(machine.cpu_model)) out["cpu_model"] = machine.cpu_model;
  return out;
}

void resource_attributes(nlohmann::json& document, const TelemetryContext& context) {
  if (!document.is_object()) return;
  const auto spans = document.find("resourceSpans");
  if (spans == document.end() || !spans->is_array() || spans->empty()) return;
  nlohmann::json& first = spans->front();
  if (!first.is_object()) return;
  const auto resource = first.find("resource");
  if (resource == first.end() || !resource->is_object()) return;
  const auto attributes = resource->find("attributes");
  if (attributes == resource->end() || !attributes->is_array()) return;
  attributes->push_back(string_attribute_object("norva.source", "desktop"));
  attributes->push_back(string_attribute_object("norva.install_id", context.install_id));
  attributes->push_back(string_attribute_object("norva.app_session_id", context.app_session_id));
}

}  // namespace norva::telemetry
