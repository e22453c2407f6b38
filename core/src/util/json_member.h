#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reads of one member of a JSON object. The lenient readers take a member of
// another type, and any member of a value that is not an object, as absent;
// the required reader throws.
namespace norva::json {

// The member under `key`; nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The string member itself; nullptr for any other value.
const std::string* find_text(const nlohmann::json& object, std::string_view key);
// The text of a string member; empty for any other value.
std::string text(const nlohmann::json& object, std::string_view key);
// The same, with nothing for a member that is not a string.
std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key);
// The text of a string member; throws Error "missing field `key`" when there
// is none and "invalid type for `key`: expected a string" for another value.
std::string required_text(const nlohmann::json& object, std::string_view key);

}  // namespace norva::json
