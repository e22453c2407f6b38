#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Bringing the Douyin tab to the result list of one query: the direct search
// URL, then the site's search box (typed, or filled by the page script) with
// Enter, then the box's button; each confirmed by polling `searchState`.
namespace norva::sites::dy {

// The origin, "/search/", the query as one percent-encoded path segment (so
// "/" and "%" stay inside it) and "?type=general".
std::string dy_search_url(std::string_view query);

// The state shows its query's result list: not blank, the query in the URL,
// and result cards or the site's no-results text.
bool dy_search_ready(const nlohmann::json& state);

// "challenge_required", then "login_required", then a timed-out wait's own
// reason ("search_navigation_timeout", "navigation_timeout"); else nothing.
std::optional<std::string> dy_blocked_reason(const nlohmann::json& state);

// The point of a `searchInput` control box (`input` or `submit`) at which a
// trusted click lands on the control itself: the page reported the box as
// owning its centre (`hit_owned`) and gave both coordinates as finite
// numbers. Anything else (an overlay on top, a missing or non-numeric
// coordinate) gives no point, so nothing is clicked.
std::optional<std::pair<double, double>> dy_owned_point(const nlohmann::json& box);

// Polls the search state until it is ready or blocked (returned as read), has
// sat settled without the query in its URL for ten polls in a row
// ("search_navigation_rejected") or `timeout_seconds` (not finite: 330;
// clamped to 0.5..330) pass ("search_navigation_timeout"). A failed poll on a
// connected page is a page still in transition.
nlohmann::json dy_wait_for_search_transition(const cdp::PageSession& page, std::string_view query,
                                             double timeout_seconds, std::stop_token stop);

// Runs the strategies for the (trimmed) query and answers the submission
// result {ok, strategy, state[, url][, error]}. Site conditions are answers;
// a failing page operation throws.
nlohmann::json dy_submit_search(const cdp::PageSession& page, std::string_view query, double wait_seconds,
                                std::stop_token stop);

}  // namespace norva::sites::dy
