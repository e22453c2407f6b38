#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sites/site_skill.h"

// The page program of a declared browser tool and the checks around it. Pure
// functions: no state, no I/O.
namespace norva::sites {

// The helpers (visible, inViewport, normUrl) that every page program declares
// around its script; a name the script declares itself shadows them.
std::string_view page_script_prelude();

// The self-contained page program that runs the tool's function with the
// arguments (an empty object when none are given; with a binding, no argument
// at all): the prelude, then the script and the call in a function of their
// own. Throws Error when the arguments cannot be encoded as JSON.
std::string browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                const BrowserToolDefinition& tool, std::string_view script,
                                const std::optional<nlohmann::json>& args);

// Installing a package script once per document. A tool with a binding may
// have its script installed in the page instead of evaluated before every
// call: the installing program is the binding form plus one line that records
// the binding object under the script's key and digest in a registry on the
// page's global object; the installed call looks the object up there and calls
// the tool on it, or answers the not-installed reply when the document has no
// record of this script text (a new document, a changed local package).
struct InstalledScript {
  std::string key;     // JSON string literal: site id, script path and binding
  std::string digest;  // SHA-256 of the prelude, a line feed and the script text, lower-case hex
};
inline constexpr std::string_view kNotInstalledMember = "__norvaSiteScriptNotInstalled";
InstalledScript installed_script_identity(std::string_view skill_id, const BrowserToolDefinition& tool,
                                          std::string_view script);
std::string installing_browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                           const BrowserToolDefinition& tool, std::string_view script,
                                           const std::optional<nlohmann::json>& args,
                                           const InstalledScript& installed);
std::string installed_browser_tool_call(std::string_view skill_id, std::string_view tool_name,
                                        const BrowserToolDefinition& tool, const std::optional<nlohmann::json>& args,
                                        const InstalledScript& installed);
// True for the installed call's answer when the script is not installed.
bool is_not_installed_reply(const nlohmann::json& value);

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
