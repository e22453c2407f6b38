#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The compact summary of a site tool's JSON result that traces and tool-call
// events carry instead of the result: counts, login / rate-limit /
// verification findings, text lengths, redacted error texts, the page origin.
namespace norva::telemetry {

// The summary object of one parsed tool result (possibly empty). Lookups are
// made in the value's "data" member when it has one, else in the value.
nlohmann::json tool_result_summary(const nlohmann::json& result);
inline nlohmann::json summarize_query_tool_result(const nlohmann::json& result) { return tool_result_summary(result); }

// Depth-first searches for the first value stored under `key` with the wanted
// kind: an object's own member first, then every member's value in byte
// order of the names; an array's elements in order.
std::optional<std::string> find_string_field(const nlohmann::json& value, std::string_view key);
std::optional<bool> find_bool_field(const nlohmann::json& value, std::string_view key);
// Non-negative integers only (no fraction, no exponent).
std::optional<std::uint64_t> find_u64_field(const nlohmann::json& value, std::string_view key);

}  // namespace norva::telemetry
