#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"

// Signatures of tool calls: the same tool with the same input (whatever the
// order of its object members) always gives the same signature.
namespace norva::agent {

// Compact JSON with object members in ascending byte order of their names.
// Member names are written as they are (not escaped); every other string is
// quoted and escaped as the JSON writer does.
std::string canonical_json(const nlohmann::json& value);

// 12 lower-case hex digits: the first 6 bytes of MD5("<name>::<canonical input>").
// Used to count repeated calls within a run.
std::string call_signature(std::string_view tool_name, const nlohmann::json& input);

// 64 lower-case hex digits: SHA-256 of the name, one zero byte and the
// canonical input. Identifies an operation for recovery evidence.
std::string operation_signature(std::string_view tool_name, const nlohmann::json& input);

enum class CallSucceeded { No, Yes };

// Updates the run's recovery record after an executed tool call: a failure
// becomes the pending failure (and clears any verified recovery); a success
// of the pending operation in a later step becomes the verified recovery.
// Only site and browser tools count: calls of shell, read_file,
// publish_artifact, read_site_skills, read_skill, browser_script and
// record_skill_learning are ignored.
void observe_tool_outcome(const ToolContext& context, std::string_view tool_name,
                          const nlohmann::json& input, CallSucceeded succeeded);

}  // namespace norva::agent
