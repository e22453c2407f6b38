#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace norva::cdp {

// Where a browser's DevTools WebSocket was found.
struct DebuggingEndpoint {
  std::string ws_url;
  // "NORVA_CDP_WS", "NORVA_CDP_URL", "active_port:<marker file>" or "port:<port>".
  std::string source;
  friend bool operator==(const DebuggingEndpoint&, const DebuggingEndpoint&) = default;
};

// A browser profile file that exists but may not be read.
// what(): "permission denied reading browser profile file <marker>: <source>".
class ChromeProfileAccessDenied : public Error {
 public:
  ChromeProfileAccessDenied(std::filesystem::path marker, std::string source);
  const std::filesystem::path& marker() const { return marker_; }
  const std::string& source() const { return source_; }

 private:
  std::filesystem::path marker_;
  std::string source_;
};

// The user-data directories of the user's Chromium-family browsers, in the order
// they are tried: NORVA_CHROME_USER_DATA_DIR alone when it is set and not empty;
// else, under the configuration folder (XDG_CONFIG_HOME or ~/.config), Chrome,
// Edge, Brave and Chromium; else nothing.
std::vector<std::filesystem::path> chrome_user_data_dir();

// Asks an HTTP debugging endpoint ("http://127.0.0.1:9222", trailing "/" allowed)
// for /json/version and returns its webSocketDebuggerUrl. Throws Error on a failed
// request, a status other than 200, a body that is not JSON, or
// "/json/version missing webSocketDebuggerUrl".
std::string fetch_json_version(std::string_view http_endpoint, std::stop_token stop);

// The endpoint written in a DevToolsActivePort file: first line a decimal port
// (a leading "+" allowed), second line a path starting with "/"; nothing when
// malformed.
std::optional<std::string> parse_devtools_active_port(std::string_view contents);

// A ws:// or wss:// URL whose host is localhost, 127.0.0.0/8 or [::1].
bool is_loopback_ws_url(std::string_view ws_url);

struct EndpointSearchOptions {
  // Ports probed over HTTP when nothing else named an endpoint.
  std::vector<std::uint16_t> probe_ports{9222, 9223};
};

// Finds the browser to attach to; the first match wins:
//   1. NORVA_CDP_WS, used unchanged;
//   2. NORVA_CDP_URL through fetch_json_version (its failure is the result);
//   3. the DevToolsActivePort file of each chrome_user_data_dir(); a file that may
//      not be read is remembered as ChromeProfileAccessDenied and the search goes on;
//   4. fetch_json_version of each probe port on 127.0.0.1, taken only when the
//      WebSocket URL it names is on loopback (is_loopback_ws_url);
//   5. nothing: throws the remembered ChromeProfileAccessDenied, else returns nothing.
std::optional<DebuggingEndpoint> find_debugging_endpoint(const EndpointSearchOptions& options,
                                                         std::stop_token stop);

}  // namespace norva::cdp
