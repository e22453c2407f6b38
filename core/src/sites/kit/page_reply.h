#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Lenient reads of page-script replies and tool inputs: a member of another
// type reads as absent, and so does any member of a value that is not an
// object. Only the readers named "required" throw.
namespace norva::sites::kit {

// The member under `key`; nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& reply, std::string_view key);
// The value at a JSON pointer ("/author/username"); nullptr when there is none.
const nlohmann::json* at_pointer(const nlohmann::json& reply, std::string_view pointer);

// True only for JSON true: "true", 1 and null are not.
bool flag(const nlohmann::json& reply, std::string_view key);
// The value of a JSON boolean; nothing for any other value.
std::optional<bool> boolean(const nlohmann::json& reply, std::string_view key);

// The string member itself; nullptr for any other value.
const std::string* find_text(const nlohmann::json& reply, std::string_view key);
// The text of a string member; empty for any other value.
std::string text(const nlohmann::json& reply, std::string_view key);
// The same, with nothing for a member that is not a string.
std::optional<std::string> optional_text(const nlohmann::json& reply, std::string_view key);
// The reply's `status` text, else `fallback`.
std::string status_or(const nlohmann::json& reply, std::string_view fallback);
// Whether the member is a string equal to `expected` byte for byte.
bool text_is(const nlohmann::json& reply, std::string_view key, std::string_view expected);
// The text without Unicode white space at either end; empty for any other
// value.
std::string trimmed_text(const nlohmann::json& reply, std::string_view key);
// The text of a string member; anything else throws Error(`missing`).
std::string required_text(const nlohmann::json& reply, std::string_view key, std::string_view missing);

// A JSON integer within the signed 64-bit range (a fraction or an exponent
// makes a floating point number, which is not one).
std::optional<std::int64_t> integer(const nlohmann::json& reply, std::string_view key);
// A JSON integer that is not negative.
std::optional<std::uint64_t> unsigned_count(const nlohmann::json& reply, std::string_view key);
// Any JSON number.
std::optional<double> number(const nlohmann::json& reply, std::string_view key);
// A JSON number that is finite.
std::optional<double> finite_number(const nlohmann::json& reply, std::string_view key);
// A JSON number rounded to the nearest whole number (halves away from zero)
// and held to the signed 64-bit range; nothing for NaN or another value.
std::optional<std::int64_t> rounded_integer(const nlohmann::json& reply, std::string_view key);

// The string elements of an array member, in order; other elements are
// skipped, and a member that is not an array gives none.
std::vector<std::string> string_list(const nlohmann::json& reply, std::string_view key);

// The text under `key` of the reply's `actor` object (the signed-in account
// a page script saw); empty when there is none.
std::string actor_field(const nlohmann::json& reply, std::string_view key);

// A tool's `wait_seconds`: a finite JSON number, else `fallback`; then held
// to 1..330 seconds.
double wait_seconds(const nlohmann::json& input, double fallback);

}  // namespace norva::sites::kit
