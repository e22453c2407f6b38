#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "telemetry/records.h"

// The client's identity and machine context that every event and every
// uploaded trace carries.
namespace norva::telemetry {

// The event's properties (an object, or any other value wrapped as
// {"value": ...}) with the client context written over them: schema_version,
// app, source, app_version, platform, session_id, created_at_ms, and the
// machine's os_version, os_kernel_version, memory_total_mb, cpu_count and
// cpu_model when known.
nlohmann::json client_context_attributes(nlohmann::json properties, const TelemetryContext& context,
                                         std::uint64_t created_at_ms);

// Appends norva.source, norva.install_id and norva.app_session_id to the
// first resource's attributes of a trace document; a document of another
// shape is left unchanged.
void resource_attributes(nlohmann::json& document, const TelemetryContext& context);

}  // namespace norva::telemetry
