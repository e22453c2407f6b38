#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/tiktok/page/identity.h"
#include "sites/tiktok/page/records.h"
#include "sites/tiktok/page/urls.h"
#include "util/deadline.h"

// Searching TikTok on the run's tab: opening the results page of a query,
// waiting until it shows that query's results (or why it cannot), and
// collecting the result cards by scrolling.
namespace norva::sites::tiktok {

inline constexpr std::size_t kTikTokMaxQueryChars = 512;
inline constexpr std::string_view kTikTokQueryTooLong = "query must contain at most 512 characters";

// Opens the results page of the trimmed `query` and waits for it, both within
// `wait_seconds` (at least 20 s, at most 330 s, every page command capped by
// what is left), and collects up to `num` cards (0 counts as 1, at most 100). Answers
// {ok true, query, url, count, cards} or, for a gate, an error page or a
// time-out, {ok false, query, reason, state, count 0, cards []}; a collection
// a page-script failure ended gives {ok false, query, url, count, cards,
// reason "collection_interrupted", error}. Throws Error
// "query is required", kTikTokQueryTooLong, and the page's own failures.
nlohmann::json search_tiktok(const cdp::PageSession& page, std::string_view query, double wait_seconds,
                             std::int64_t num, std::stop_token stop);

// Polls searchState for `query` and the tab's URL until the page shows the
// query's results or no-results block, a persisting login wall, a challenge
// or TikTok's search error, a finished browser error page ({ok false, reason
// "navigation_failed", query, observed_url, observed_state}) or the wait runs
// out ({..., reason "search_navigation_timeout", ...}). A failing call on a
// live page is the state {ok false, reason "search_transition_in_progress",
// error}, also when the wait cut the call short: every page command is
// capped at its deadline and cdp::kReadingGrace, and only the last look at
// the address after it gets cdp::kLastLookDeadline more. On a lost connection the wait throws
// "TikTok CDP transport closed during search navigation" over the call's
// error.
// A page that by `answer.by` has shown no TikTok page since the opening (the
// site does not answer) ends the wait with {ok false, reason
// "search_navigation_timeout", error "TikTok did not answer within N s",
// query}.
nlohmann::json wait_for_tiktok_search_transition(const cdp::PageSession& page, std::string_view query,
                                                 double timeout_seconds, const TikTokOpening& opening,
                                                 std::stop_token stop,
                                                 std::optional<TikTokAnswerWait> answer = std::nullopt);

// What a scroll collection gathered. A page-script failure once cards are
// held ends it early without losing them: `interruption` is then its text.
struct TikTokCardCollection {
  std::vector<TikTokVideoCard> cards;
  std::optional<std::string> interruption;
  // Whether one of the collection's scrolls moved the feed.
  bool scroll_moved = false;
};

// The result feed's cards in order of first sight, keyed by `video_id` (else
// `url`; cards with neither are dropped), scrolling until `limit` are held or
// four passes in a row bring nothing new; cut to `limit`. A failure before
// any card is held throws.
TikTokCardCollection tiktok_scroll_collect_cards(const cdp::PageSession& page, std::size_t limit,
                                                 std::stop_token stop);

}  // namespace norva::sites::tiktok
