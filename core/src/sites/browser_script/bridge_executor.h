#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/browser_script/site_authority.h"
#include "util/error.h"

// Carrying out the page requests of a running browser script on its site tab.
namespace norva::sites::browser_script {

// The named member of a request's args, trimmed; throws "browser-script
// operation requires `<field>`" when it is absent, not a string or blank.
std::string require_string_arg(const nlohmann::json& args, std::string_view field);

// Finds the first visible element matching `selector` in the site tab (main
// world), optionally scrolled into view and tagged with `marker`. Returns the
// located record ({ok: true, selector, marker, count, tag, x, y}); throws its
// error, or "failed to locate browser-script target".
nlohmann::json locate_script_target(const BridgeSiteContext& context, std::string_view selector,
                                    const std::optional<std::string>& marker, bool scroll_into_view);

// Stops a nested page script that outlived its request: dropped while armed, it
// sends Runtime.terminateExecution to the tab in the background (1 s limit).
class PageScriptTerminationGuard {
 public:
  explicit PageScriptTerminationGuard(cdp::PageClient client) : client_(std::move(client)) {}
  ~PageScriptTerminationGuard();
  PageScriptTerminationGuard(const PageScriptTerminationGuard&) = delete;
  PageScriptTerminationGuard& operator=(const PageScriptTerminationGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  cdp::PageClient client_;
  bool armed_ = true;
};

// Serves one request {id, op, args} on the site tab: "evaluate", "page_info",
// "navigate", "click", "type", "press", "scroll" or "wait", with the site checked
// before and after. Returns the operation's value or throws its error.
nlohmann::json serve_bridge_request(const BridgeSiteContext& context, const nlohmann::json& request);

// Answers request `id` in the control tab with the value, or with the error's
// message chain as a rejection. Throws "failed to settle browser-script bridge
// request" with the cause.
using BridgeOutcome = std::variant<nlohmann::json, Error>;
void settle_bridge_request(const cdp::PageSession& control, std::uint64_t id, const BridgeOutcome& outcome,
                           const Deadline& deadline, std::stop_token stop);

}  // namespace norva::sites::browser_script
