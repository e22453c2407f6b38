#pragma once

#include <string>
#include <string_view>

namespace norva::cdp {

struct ClassifiedError {
  std::string code;
  std::string message;  // short, for the user
  friend bool operator==(const ClassifiedError&, const ClassifiedError&) = default;
};

// Maps a browser connection failure text to a code and a short message by
// ordered substring tests on the lower-cased text. Never fails; unknown texts
// give "browser_connect_failed".
ClassifiedError classify_browser_error(std::string_view error_text);

// True when a failure text describes a lost or missing browser connection
// rather than a failure of the operation itself.
bool is_browser_connection_failure(std::string_view error_text);

// The code of a tool failure text: the browser code when the text describes a
// browser connection failure, else tool_timeout, permission_denied,
// resource_not_found, response_decode_failed or tool_execution_failed.
std::string classify_tool_error(std::string_view error_text);

}  // namespace norva::cdp
