#pragma once

// Helpers for the typed record readers of this module. Every reader names the
// record it expected ("struct TokenUsage") and the key that failed, so a bad
// stored record can be told apart from a bad reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::llm::record {

// "string", "integer", "object", ... as a reader would describe what it found.
std::string describe_type(const nlohmann::json& value);

// Throws unless `value` is an object; the message names the record.
void require_object(const nlohmann::json& value, std::string_view record);

// Throws "<record>: missing field `key`" when absent.
const nlohmann::json& required(const nlohmann::json& object, std::string_view record, std::string_view key);
// Absent or null both give nullptr.
const nlohmann::json* optional(const nlohmann::json& object, std::string_view key);

std::string as_string(const nlohmann::json& value, std::string_view record, std::string_view key);
bool as_bool(const nlohmann::json& value, std::string_view record, std::string_view key);
// Any JSON number (integers included).
double as_double(const nlohmann::json& value, std::string_view record, std::string_view key);
// A non-negative integer that fits in 64 bits; 12.0 and 1e3 are refused.
std::uint64_t as_u64(const nlohmann::json& value, std::string_view record, std::string_view key);

[[noreturn]] void fail_type(const nlohmann::json& found, std::string_view record, std::string_view key,
                            std::string_view expected);
[[noreturn]] void fail_length(std::size_t got, std::string_view record, std::size_t expected);

}  // namespace norva::llm::record
