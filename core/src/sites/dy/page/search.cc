#include "sites/dy/page/search.h"

#include <algorithm>

#include "sites/dy/page/page_access.h"
#include "sites/dy/page/page_state.h"
#include "sites/dy/page/search_submit.h"
#include "sites/dy/page/timing.h"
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
  if (!sleep_for(pause, stop)) throw Cancelled("Douyin card collection cancelled");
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
      call_douyin_callable_array(page, "videoCards", nlohmann::json{{"limit", limit}}, std::move(stop)));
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
      call_douyin_callable(page, "scrollFeed", nlohmann::json{{"nudge_up", false}}, stop);
      collect_pause(timing.feed_scroll_pause, stop);
      dy_collect_items(collected, keys, dy_visible_cards(page, num, stop));
      if (collected.size() > before) {
        stalled = 0;
        continue;
      }
      call_douyin_callable(page, "scrollFeed", nlohmann::json{{"nudge_up", true}}, stop);
      collect_pause(timing.feed_nudge_pause, stop);
      dy_collect_items(collected, keys, dy_visible_cards(page, num, stop));
      stalled = collected.size() > before ? 0 : stalled + 1;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (collected.empty()) throw;
    collection.interruption = e.what();
  }
  if (static_cast<std::int64_t>(collected.size()) > num) collected.resize(static_cast<std::size_t>(num));
  return collection;
}

nlohmann::json dy_search(const cdp::PageSession& page, std::string_view query, std::int64_t num,
                         double wait_seconds, std::stop_token stop) {
  ensure_douyin_page(page, MoveToDouyin::Yes, stop);
  const double least = std::chrono::duration<double>(dy_timing().min_transition_wait).count();
  const nlohmann::json state = read_douyin_page_state(page, std::max(wait_seconds, least), stop);
  if (const auto reason = dy_blocked_reason(state)) return early_search_result(query, *reason, state);
  const auto blank = state.is_object() ? state.find("blank_or_throttled") : state.end();
  if (state.is_object() && blank != state.end() && *blank == true) {
    return early_search_result(query, "blank_or_throttled", state);
  }

  const nlohmann::json submit = dy_submit_search(page, query, wait_seconds, stop);
  const auto ok_member = submit.find("ok");
  const bool ok = ok_member != submit.end() && ok_member->is_boolean() && ok_member->get<bool>();
  DouyinCardCollection collected;
  if (ok) collected = dy_scroll_collect_cards(page, num, stop);
  // After a failure the page may not answer: the cards stand without its address.
  const std::string url =
      collected.interruption ? douyin_url_or_empty(page, stop) : douyin_current_url(page, stop);

  nlohmann::json encoded = nlohmann::json::array();
  for (const DouyinVideoCard& card : collected.cards) encoded.push_back(dy_to_json_value(card));
  std::string reason;
  if (!ok) {
    const auto error = submit.find("error");
    reason = error != submit.end() && error->is_string() ? error->get<std::string>() : "search_submit_failed";
  } else if (static_cast<std::int64_t>(collected.cards.size()) < num) {
    reason = "feed_exhausted";  // the feed stopped growing below the limit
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
