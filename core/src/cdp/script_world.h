#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How page scripts are sent and how their results and exceptions read.
namespace norva::cdp {

// Scripts are expressions or function bodies with a top-level `return`. A script
// with a `return` outside strings and comments that does not begin with "(" is
// wrapped as "(function(){" + script + "})()"; anything else is sent unchanged.
std::string wrap_script_body(std::string_view script);

// The JSON value of a protocol RemoteObject returned by value: `value` when
// present, null for null and undefined, the protocol's text for values JSON
// can't carry (NaN, infinities, -0, big integers).
nlohmann::json remote_object_value(const nlohmann::json& remote_object);

// The text of the protocol's exception details: the exception's description
// (else its value), else the details' text, else "unknown exception".
std::string exception_text(const nlohmann::json& details);

}  // namespace norva::cdp
