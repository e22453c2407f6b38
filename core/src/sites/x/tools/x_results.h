#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/kit/page_reply.h"
#include "sites/site_browser_tool.h"
#include "sites/x/x.h"

// Reading the members of X page-script results the way every X tool does
// (the kit's readers: a member of another JSON type than the one asked for
// counts as absent), and calling the X package.
namespace norva::sites::x {

// The write routines' names for kit::flag, kit::optional_text and
// kit::status_or.
inline bool x_is_true(const nlohmann::json& result, std::string_view key) { return kit::flag(result, key); }
inline std::optional<std::string> x_text_of(const nlohmann::json& result, std::string_view key) {
  return kit::optional_text(result, key);
}
inline std::string x_status_or(const nlohmann::json& result, std::string_view fallback) {
  return kit::status_or(result, fallback);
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
