#pragma once

// Small text helpers shared by the providers.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::llm {

// Trims Unicode White_Space at both ends (ASCII blanks, NBSP, ideographic
// space, ...).
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// The variable's value; none when unset or not valid UTF-8.
std::optional<std::string> env_value(std::string_view name);
bool is_valid_utf8(std::string_view text);
// True when the text holds nothing but white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Compact JSON text; "{}" for a value that cannot be written (invalid UTF-8).
std::string compact_json(const nlohmann::json& value);

// A tool call's arguments as read from the wire.
struct ToolArguments {
  nlohmann::json input;
  // The text as written, when it was not valid JSON (input is then {}).
  std::optional<std::string> raw;
};
// Blank text is a call without arguments ({}); JSON text gives its value
// (which need not be an object); anything else gives {} and keeps the text.
ToolArguments parse_tool_arguments(std::string_view text);

// "data:<media type>;base64,<data>".
std::string data_url(const std::string& media_type, const std::string& data);

}  // namespace norva::llm
