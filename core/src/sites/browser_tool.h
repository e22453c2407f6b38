#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sites/site_skill.h"

// The page program of a declared browser tool and the checks around it. Pure
// functions: no state, no I/O.
namespace norva::sites {

// The self-contained page program that runs the tool's function with the
// arguments (an empty object when none are given; with a binding, no argument
// at all). Throws Error when the arguments cannot be encoded as JSON.
std::string browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                const BrowserToolDefinition& tool, std::string_view script,
                                const std::optional<nlohmann::json>& args);

// Checks call arguments against the tool's declared `args`: an object, no
// undeclared key (the first in key order is named), each given value of its
// declared type, each required one present. Throws the first problem.
void validate_browser_tool_args(std::string_view tool_name, const BrowserToolDefinition& tool,
                                const std::optional<nlohmann::json>& args);

// Throws "<label> must be <type>, got <actual>" unless `value` has the type
// that `schema`'s `type` declares ("<label>.type must be a string" when it names
// none). Only the top-level value is examined; null matches no type.
void json_type_matches(const nlohmann::json& value, const nlohmann::json& schema, std::string_view label);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace norva::sites
