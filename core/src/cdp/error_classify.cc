#include "cdp/error_classify.h"

#include <algorithm>
#include <initializer_list>

#include "util/text.h"

namespace norva::cdp {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

struct Rule {
  std::initializer_list<std::string_view> needles;
  const char* code;
  const char* message;
};

// Order matters: the first rule with a matching needle wins. Specific causes come
// before the generic transport words that their texts may also contain.
const Rule kBrowserRules[] = {
    {{"permission denied", "access denied", "access is denied", "operation not permitted",
      "not allowed to read the browser profile"},
     "browser_profile_access_denied", "norva is not allowed to read the browser profile"},
    {{"chrome not found", "chrome was not found", "could not find chrome", "no chrome", "browser not found",
      "no supported browser", "browser executable not found"},
     "chrome_not_found", "chrome was not found on this computer"},
    {{"profile is in use", "profile in use", "already in use", "singletonlock", "profile is locked",
      "profile conflict", "another browser is using"},
     "browser_profile_conflict", "the browser profile is in use by another browser"},
    {{"failed to launch", "launch failed", "could not launch", "could not start chrome", "managed chrome",
      "browser exited"},
     "managed_chrome_launch_failed", "norva could not start its browser"},
    {{"remote browser", "hosted browser", "remote lease", "remote session", "browser lease"},
     "remote_browser_failed", "the hosted browser is unavailable"},
    {{"cdp session is closed", "cdp session closed", "websocket is not connected", "websocket closed",
      "transport is unhealthy", "connection lost", "connection closed", "connection reset", "disconnected",
      "end of stream", "broken pipe"},
     "browser_transport_disconnected", "the browser connection was lost"},
    {{"timed out", "timeout", "deadline"},
     "browser_connect_timeout", "the browser did not answer in time"},
    {{"websocket", "handshake", "debugging endpoint"},
     "browser_websocket_failed", "the browser's debugging connection could not be opened"},
};

}  // namespace

ClassifiedError classify_browser_error(std::string_view error_text) {
  const std::string lower = text::to_lower_ascii(error_text);
  if (lower == "user_disconnected") return {"user_disconnected", "browser disconnected by user"};
  for (const Rule& rule : kBrowserRules) {
    if (contains_any(lower, rule.needles)) return {rule.code, rule.message};
  }
  return {"browser_connect_failed", "norva could not connect to the browser"};
}

bool is_browser_connection_failure(std::string_view error_text) {
  const std::string lower = text::to_lower_ascii(error_text);
  if (lower == "user_disconnected") return true;
  return contains_any(lower, {"cdp session is closed", "cdp session closed", "cdp browser websocket",
                              "cdp transport is unhealthy", "cdp websocket", "browser connection",
                              "debugging endpoint", "devtoolsactiveport", "chrome not found",
                              "remote browser", "hosted browser"});
}

std::string classify_tool_error(std::string_view error_text) {
  if (is_browser_connection_failure(error_text)) return classify_browser_error(error_text).code;
  const std::string lower = text::to_lower_ascii(error_text);
  if (contains_any(lower, {"timed out", "timeout", "deadline exceeded"})) return "tool_timeout";
  if (contains_any(lower, {"permission denied", "access denied", "access is denied", "forbidden",
                           "not permitted", "not allowed", "unauthorized"})) {
    return "permission_denied";
  }
  if (contains_any(lower, {"not found", "no such file", "does not exist", "404"})) return "resource_not_found";
  if (contains_any(lower, {"decode", "invalid json", "parse", "deserializ", "unexpected token", "malformed"})) {
    return "response_decode_failed";
  }
  return "tool_execution_failed";
}

}  // namespace norva::cdp
