#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/llm/usage.h"

// OpenTelemetry key/value attributes as trace documents write them:
// {"key": name, "value": {"stringValue" | "intValue" | "doubleValue" | "boolValue": v}}.
namespace norva::telemetry {

nlohmann::json string_attribute(std::string_view key, std::string_view value);
// The integer as a JSON string of decimal digits.
nlohmann::json int_attribute(std::string_view key, std::int64_t value);
// Unsigned counts are written by their bit pattern as signed.
nlohmann::json int_attribute(std::string_view key, std::uint64_t value);
// NaN and infinities are written as null.
nlohmann::json double_attribute(std::string_view key, double value);
nlohmann::json bool_attribute(std::string_view key, bool value);
void push_string_attribute(nlohmann::json& attributes, std::string_view key, std::string_view value);

// The five token counts, the reasoning count when present, and the cost
// members when the usage has a cost.
void usage_attributes(nlohmann::json& attributes, const llm::TokenUsage& usage);

// One "norva.<member>" attribute per member of the object, in byte order of
// the names: booleans, doubles, integers and strings as such, arrays and
// objects as their compact JSON text cut to 500 characters, nulls skipped.
void extend_attributes_from_map(nlohmann::json& attributes, const nlohmann::json& object);

}  // namespace norva::telemetry
