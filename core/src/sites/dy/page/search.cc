#include "sites/dy/page/search.h"

#include <algorithm>

#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/page_state.h"
#include "sites/dy/page/search_submit.h"
#include "sites/dy/page/timing.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::dy {
namespace {

std::string card_key(const DouyinVideoCard& card) {
  const std::string_view id = unicode::trim_white_space(card.video_id);
  if (!id.empty()) return std::string(id);
  return std::string(unicode::trim_white_space(card.url));
}

void collect_pause(std::chrono::milliseconds pause, std::stop_token stop) {
  kit::pause(pause, stop, "Douyin card collection cancelled");
}

nlohmann::json early_search_result(std::string_view query, std::string_view reason, const nlohmann::json& state) {
  return {{"ok", false},   {"query", query},  {"reason", reason},
          {"state", state}, {"count", 0}, {"cards", nlohmann::json::array()}};
}

}  // namespace

void dy_collect_items(std::vector<DouyinVideoCard>& collected, std::set<std::string>& keys,
                      const std::vector<DouyinVideoCard>& batch) {
  for (const DouyinVideoCard& card : batch) {
    std::string key = card_key(card);
    if (key.empty() || !keys.insert(std::move(key)).second) continue;
    collected.push_back(card);
  }
}

std::vector<DouyinVideoCard> dy_visible_cards(const cdp::PageSession& page, std::int64_t limit,
                                              std::stop_token stop) {
  return read_douyin_video_cards(
      kDouyinPage.call_array(page, "videoCards", nlohmann::json{{"limit", limit}}, std::move(stop)));
}

DouyinCardCollection dy_scroll_collect_cards(const cdp::PageSession& page, std::int64_t num, std::stop_token stop) {
  const DyTiming& timing = dy_timing();
  DouyinCardCollection collection;
  std::vector<DouyinVideoCard>& collected = collection.cards;
  std::set<std::string> keys;
  dy_collect_items(collected, keys, dy_visible_cards(page, num, stop));
  int stalled = 0;
  try {
    while (stalled < 4 && static_cast<std::int64_t>(collected.size()) < num) {
      const std::size_t before = collected.size();
      if (scroll_moved(kDouyinPage.call_object(page, "scrollFeed", nlohmann::json{{"nudge_up", false}}, stop))) {
        collection.scroll_moved = true;
      }
      collect_pause(timing.feed_scroll_pause, stop);
      dy_collect_items(collected, keys, dy_visible_cards(page, num, stop));
      if (collected.size() > before) {
        stalled = 0;
        continue;
      }
      kDouyinPage.call_object(page, "scrollFeed", nlohmann::json{{"nudge_up", true}}, stop);
      collect_pause(timing.feed_nudge_pause, stop);
      dy_collect_items(collected, keys, dy_visible_cards(page, num, stop));
      stalled = collected.size() > before ? 0 : stalled + 1;
    }
  } catch (const std::exception& e) {
    if (collected.empty()) throw;
    collection.interruption = e.what();
  }
  if (static_cast<std::int64_t>(collected.size()) > num) collected.resize(static_cast<std::size_t>(num));
  return collection;
}

nlohmann::json dy_search(const cdp::PageSession& page, std::string_view query, std::int64_t num,
                         double wait_seconds, std::stop_token stop) {
  kDouyinPage.ensure(page, kit::MoveToSite::Yes, stop);
  const double least = std::chrono::duration<double>(dy_timing().min_transition_wait).count();
  const nlohmann::json state = read_douyin_page_state(page, std::max(wait_seconds, least), stop);
  if (const auto reason = dy_blocked_reason(state)) return early_search_result(query, *reason, state);
  if (kit::flag(state, "blank_or_throttled")) {
    return early_search_result(query, "blank_or_throttled", state);
  }

  const nlohmann::json submit = dy_submit_search(page, query, wait_seconds, stop);
  const bool ok = kit::flag(submit, "ok");
  DouyinCardCollection collected;
  if (ok) collected = dy_scroll_collect_cards(page, num, stop);
  // After a failure the page may not answer: the cards stand without its address.
  const std::string url =
      collected.interruption ? kDouyinPage.url_or_empty(page, stop) : kDouyinPage.current_url(page, stop);

  nlohmann::json encoded = nlohmann::json::array();
  for (const DouyinVideoCard& card : collected.cards) encoded.push_back(dy_to_json_value(card));
  std::string reason;
  if (!ok) {
    reason = kit::optional_text(submit, "error").value_or("search_submit_failed");
  } else if (static_cast<std::int64_t>(collected.cards.size()) < num) {
    // The feed stopped growing below the limit: it has no more, unless no
    // scroll ever moved it.
    reason = stopped_list_reason(collected.scroll_moved);
  }
  nlohmann::json result = {{"ok", ok},
                           {"query", query},
                           {"submit", submit},
                           {"url", url},
                           {"count", encoded.size()},
                           {"cards", std::move(encoded)},
                           {"reason", reason}};
  if (collected.interruption) {
    result["ok"] = false;
    result["reason"] = kCollectionInterrupted;
    result["error"] = *collected.interruption;
  }
  return result;
}

}  // namespace norva::sites::dy
