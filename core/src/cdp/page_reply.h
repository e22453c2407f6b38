#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Readers of the JSON values page scripts and protocol replies give back.
namespace norva::cdp {

// The first of `keys` holding a string, trimmed of Unicode white space; empty
// when none does.
std::string json_first_string(const nlohmann::json& value, const std::vector<std::string>& keys);
// The member as a finite double, else `fallback`.
double json_f64_or(const nlohmann::json& value, std::string_view key, double fallback);
bool json_is_number(const nlohmann::json* value);
// The value as a double when it is a JSON number of any kind.
std::optional<double> json_as_f64(const std::optional<nlohmann::json>& value);
bool json_is_number(const std::optional<nlohmann::json>& value);

}  // namespace norva::cdp
