#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Running agent-written browser scripts: the script runs in an isolated
// control tab and reaches the site tab only through the page bridge.
namespace norva::sites::browser_script {

inline constexpr std::size_t kMaxBrowserScriptBytes = 524288;
inline constexpr std::size_t kMaxScriptResultBytes = 4194304;
inline constexpr std::size_t kMaxBridgeRequestBytes = 1048576;
inline constexpr std::uint64_t kMinScriptTimeoutMs = 100;
inline constexpr std::uint64_t kMaxScriptTimeoutMs = 120000;
inline constexpr std::uint64_t kDefaultScriptTimeoutMs = 15000;
// The longest norva.wait(ms) a script gets; longer asks are cut to it.
inline constexpr std::uint64_t kMaxBridgeWaitMs = 30000;

// Limits of one run that callers may tighten; the defaults are the product's.
struct BrowserScriptLimits {
  std::uint64_t max_wait_ms = kMaxBridgeWaitMs;
};

// The program the control tab evaluates: the script body as an async function
// of (input, norva), its value returned as JSON text, or the JSON text of
// {"__norva_browser_error__": message}. Throws when `input` can't be serialised.
std::string wrap_browser_script(std::string_view body, const nlohmann::json& input);
// The same for a page script evaluated in the site tab: an async function of
// (input) only.
std::string wrap_page_script(std::string_view body, const nlohmann::json& input);
inline std::string wrap_page_evaluate_script(std::string_view body, const nlohmann::json& input) {
  return wrap_page_script(body, input);
}

// Decodes what a wrapped program returned: the script's value, or its error.
nlohmann::json parse_script_result(const nlohmann::json& payload);

// The expression that installs window.__norvaBridge in the control tab.
std::string bridge_program();

// Runs `script` against the site tab `page` of `site` within `timeout_ms`
// (clamped to 100..120000) and returns its JSON value; throws its error.
nlohmann::json run_browser_script(const std::string& site, const std::shared_ptr<cdp::PageSession>& page,
                                  std::string_view script, const nlohmann::json& input, std::uint64_t timeout_ms,
                                  std::stop_token stop, const BrowserScriptLimits& limits = {});

}  // namespace norva::sites::browser_script
