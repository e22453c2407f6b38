#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"

// Opening one post of the grid the page shows by a trusted click on its own
// card, reading it, and putting the grid back without ever navigating.
namespace norva::sites::instagram {

// The point of a postCardTarget reading, checked: owned, bound to the
// expected post (its shortcode and its link), and with numeric coordinates.
// Throws the first check that fails.
std::pair<double, double> post_card_click_point(const nlohmann::json& target, std::string_view shortcode);

// The point of an editor, submit or close target: `ok` and `hit_owned` true,
// `shortcode` the expected one and numeric coordinates; nothing otherwise.
std::optional<std::pair<double, double>> owned_target_point(const nlohmann::json& target, std::string_view shortcode);

// Puts the grid back after an opened post: nothing, Escape, then the post's
// own close control, proving after each that the origin page is back.
nlohmann::json close_post_to_origin(const cdp::PageSession& page, std::string_view shortcode,
                                    std::string_view origin_url, const nlohmann::json& origin_state,
                                    std::stop_token stop);

// Opens, reads and closes one grid post. Throws only before its click.
nlohmann::json deep_read_grid_post(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                                   const std::string& shortcode, std::int64_t comment_limit, double wait_seconds);

}  // namespace norva::sites::instagram
