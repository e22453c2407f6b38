#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/site_browser_tool.h"
#include "sites/x/x.h"

// Reading the members of X page-script results the way every X tool does: a
// member of another JSON type than the one asked for counts as absent.
namespace norva::sites::x {

// Whether the member is the boolean true.
inline bool x_is_true(const nlohmann::json& result, std::string_view key) {
  if (!result.is_object()) return false;
  const auto it = result.find(key);
  return it != result.end() && *it == true;
}

// The member's text, or nothing when it is absent or not a string.
inline std::optional<std::string> x_text_of(const nlohmann::json& result, std::string_view key) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(key);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result's `status` text, else `fallback`.
inline std::string x_status_or(const nlohmann::json& result, std::string_view fallback) {
  return x_text_of(result, "status").value_or(std::string(fallback));
}

// The member copied as it is, or `fallback` when it is absent.
inline nlohmann::json x_member_or(const nlohmann::json& result, std::string_view key, nlohmann::json fallback) {
  if (!result.is_object()) return fallback;
  const auto it = result.find(key);
  return it == result.end() ? std::move(fallback) : *it;
}

// One call of a browser tool of the X package on the page.
inline nlohmann::json x_call(const cdp::PageSession& page, std::string_view tool,
                             const std::optional<nlohmann::json>& args, std::stop_token stop) {
  return call_site_browser_tool(page, kXSiteId, tool, args, std::move(stop));
}

}  // namespace norva::sites::x
