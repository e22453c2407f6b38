#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// The X tool set: thirteen agent tools over one shared page session that read
// and act on X only through the X package's browser tools and the session's
// trusted pointer and keyboard input. The same tools, less the login wait,
// run as the X site commands.
namespace norva::sites::x {

using XToolList = std::vector<std::shared_ptr<agent::AgentTool>>;

// The tools of the set, in the order the set lists them.
inline constexpr std::array<std::string_view, 13> kXToolOrder = {
    "home", "notifications", "followers", "search", "profile", "get_posts", "reply",
    "post", "like",          "follow",    "hover",  "page_state", "wait_for_x_login"};

// The set in table order, every tool holding the same page session. Builds
// small objects only: nothing reaches the page or the disk.
XToolList x_tools(const std::shared_ptr<cdp::PageSession>& page);

// The login wait alone, the same tool as the set's last entry.
std::shared_ptr<agent::AgentTool> new_wait_for_x_login_tool(std::shared_ptr<cdp::PageSession> page);

// The X site's tool-set builder: x_tools of the page; the other handles are
// not read.
XToolList x_tool_set_factory(std::shared_ptr<cdp::PageSession> page, const std::any& second, const std::any& third,
                             std::stop_token stop);

// Binds the X tool set and, for tasks that take X, the login wait. Called once at start-up; binding again
// replaces the earlier bindings.
void bind_x_site();

// The tools of this module, one by one.
std::shared_ptr<agent::AgentTool> new_x_home_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_notifications_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_followers_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_hover_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_page_state_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_search_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_profile_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_get_posts_tool(std::shared_ptr<cdp::PageSession> page);

// ---- helpers shared by the X tools (pure; none fails) ----

// The click point of a target result: `ok` and `hit_owned` true and numeric
// `x`, `y`; otherwise nothing.
std::optional<std::pair<double, double>> x_owned_hit_point(const nlohmann::json& result);

// Whether the URL's host is the X host or below it (the legacy host does not
// count), and whether its path is exactly "/home" or "/home/".
struct XHomeUrlFlags {
  bool on_x = false;
  bool home = false;
  bool operator==(const XHomeUrlFlags&) const = default;
};
XHomeUrlFlags x_home_url_flags(std::string_view url);

// A followers list of one account on the X host: /<name>/followers.
bool is_x_followers_url(std::string_view url);

// Whether the text contains "/verified_followers".
bool has_verified_followers_path(std::string_view text);

// The string elements of the result's `ids` array, in order.
std::vector<std::string> x_result_ids(const nlohmann::json& result);

// {"ok", "requested", "attempted", "completed"} of a deep read.
nlohmann::json x_deep_status(const nlohmann::json& results, const nlohmann::json& records, std::int64_t deep);

// "top" or "latest".
bool is_top_or_latest_filter(std::string_view filter);

// The label lower-cased without white space, hyphens and underscores.
std::string normalize_x_label(std::string_view label);

// ---- the shared argument rules ----

// `wait_seconds`: any finite JSON number, else 30; clamped to 1..330.
double x_wait_seconds(const nlohmann::json& input);
// A JSON integer in the signed 64-bit range under `key`, else `fallback`;
// then clamped to lo..hi.
std::int64_t x_integer_arg(const nlohmann::json& input, std::string_view key, std::int64_t fallback, std::int64_t lo,
                           std::int64_t hi);
// `num` with the tool's default, clamped to 1..100.
std::int64_t x_num(const nlohmann::json& input, std::int64_t fallback);
// `deep`, default 0, clamped to 0..num.
std::int64_t x_deep(const nlohmann::json& input, std::int64_t num);
// `num_comments`, default 8, clamped to 0..100.
std::int64_t x_num_comments(const nlohmann::json& input);
// `timeout_seconds`, default 180, clamped to 10..600.
std::int64_t x_timeout_seconds(const nlohmann::json& input);

}  // namespace norva::sites::x
