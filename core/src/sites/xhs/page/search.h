#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"

// Keyword search on the run's Xiaohongshu tab: submitting the keyword through
// trusted input with fall-backs, the search-state tests, reading and scrolling
// the results feed, and the search operation that ties them together.
namespace norva::sites::xhs {

// The keyword split at white space, joined with single blanks, lower-cased.
std::string normalize_search_keyword(std::string_view text);

// Whether a searchState record shows the unblocked results list for the
// keyword with cards, or finished loading with no results.
bool search_state_settled(const nlohmann::json& state, std::string_view keyword);
inline bool xhs_search_results_ready(const nlohmann::json& state, std::string_view keyword) {
  return search_state_settled(state, keyword);
}

// "security_verification", "rate_limited" (verification wins) or nothing.
std::optional<std::string> search_block_reason(const nlohmann::json& state);

// The state's url is on the AI-search page.
bool is_ai_search_state(const nlohmann::json& state);

// The results address of the keyword, percent-encoded byte by byte.
std::string xhs_search_url(std::string_view keyword);

// The page's host is on the site and its path, trailing slashes removed, is
// exactly "/explore".
bool is_xhs_explore_url(std::string_view url);

// Reads searchState until it is blocked, settled for the keyword or on the AI
// page, or until max(wait, 0.2 s) has passed; returns the last state read.
nlohmann::json wait_xhs_search_state(const XhsPageContext& context, std::string_view keyword, double wait_seconds,
                                     std::stop_token stop);
inline nlohmann::json wait_for_xhs_search_state(const XhsPageContext& context, std::string_view keyword,
                                                double wait_seconds, std::stop_token stop) {
  return wait_xhs_search_state(context, keyword, wait_seconds, std::move(stop));
}

// Submits the (trimmed, non-empty) keyword: trusted typing, then the page's
// value setter, Enter, the submit button, and finally the results address.
// The record's `strategy` names what worked or why nothing did.
nlohmann::json submit_xhs_search(const XhsPageContext& context, std::string_view keyword, double wait_seconds,
                                 std::stop_token stop);

// The visible result cards in page order.
std::vector<XhsNoteCard> read_xhs_search_cards(const XhsPageContext& context, std::stop_token stop);
// Scrolls the results feed down to its end, or nudges it up; the page's record.
nlohmann::json xhs_scroll_feed(const XhsPageContext& context, bool nudge_up, std::stop_token stop);
// Reads the cards every poll until there are more than `previous` or the
// time-out passes; the cards of the last read.
std::vector<XhsNoteCard> wait_for_more_search_cards(const XhsPageContext& context, std::size_t previous,
                                                    std::chrono::milliseconds timeout, std::stop_token stop);

struct XhsSearchRequest {
  std::string query;
  std::optional<nlohmann::json> filters;
  std::optional<std::uint64_t> max_cards;  // absent or 0: one read, no scrolling
  double wait_seconds = 0;
};

// The search: early results for a blocked page or a signed-out browser, else
// the submission, the filters and the cards. Throws "query is required" for
// a blank query, and the errors of the page operations.
nlohmann::json xhs_search(const XhsPageContext& context, const XhsSearchRequest& request, std::stop_token stop);

}  // namespace norva::sites::xhs
