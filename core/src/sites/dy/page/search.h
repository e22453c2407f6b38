#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/dy/page/records.h"

// Searching Douyin on the run's tab and collecting the result cards.
namespace norva::sites::dy {

// Makes sure the tab is a usable Douyin page, submits the search and collects
// up to `num` (1..100) cards. A blocked or blank page before the search is an
// early answer {ok: false, query, reason, state, count: 0, cards: []}; once
// submitted the answer is {ok, query, submit, url, count, cards, reason}, with
// `ok` false, reason "collection_interrupted" and `error` when a page-script
// failure ended the collection.
nlohmann::json dy_search(const cdp::PageSession& page, std::string_view query, std::int64_t num,
                         double wait_seconds, std::stop_token stop);

// What a scroll collection gathered. A page-script failure once cards are
// held ends it early without losing them: `interruption` is then its text.
struct DouyinCardCollection {
  std::vector<DouyinVideoCard> cards;
  std::optional<std::string> interruption;
  // Whether one of the collection's downward scrolls moved the feed.
  bool scroll_moved = false;
};

// The result list's cards, one per work, scrolling until `num` are held or
// four passes in a row bring nothing new. A failure before any card is held
// throws.
DouyinCardCollection dy_scroll_collect_cards(const cdp::PageSession& page, std::int64_t num,
                                             std::stop_token stop);

// The cards `videoCards` reports, at most `limit`; elements that do not read
// as cards are skipped.
std::vector<DouyinVideoCard> dy_visible_cards(const cdp::PageSession& page, std::int64_t limit,
                                              std::stop_token stop);

// Appends the batch's cards whose key (trimmed `video_id`, else trimmed `url`)
// is neither empty nor taken, in batch order.
void dy_collect_items(std::vector<DouyinVideoCard>& collected, std::set<std::string>& keys,
                      const std::vector<DouyinVideoCard>& batch);

}  // namespace norva::sites::dy
