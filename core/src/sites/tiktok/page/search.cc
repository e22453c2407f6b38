#include "sites/tiktok/page/search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "sites/result_helpers.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/states.h"
#include "sites/tiktok/page/timing.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/held_since.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::tiktok {
namespace {

constexpr std::string_view kSearchErrorPageScheme = "chrome-error://";
constexpr int kSearchStalledPasses = 4;

// The transition wait's timeout: 0.5..330 s, 330 s when not finite.
double tiktok_search_transition_seconds(double seconds) {
  return std::isfinite(seconds) ? std::clamp(seconds, 0.5, 330.0) : 330.0;
}

nlohmann::json search_cards_json(const std::vector<TikTokVideoCard>& cards) {
  nlohmann::json list = nlohmann::json::array();
  for (const TikTokVideoCard& card : cards) list.push_back(tiktok_to_json_value(card));
  return list;
}

}  // namespace

nlohmann::json wait_for_tiktok_search_transition(const cdp::PageSession& page, std::string_view query,
                                                 double timeout_seconds, const TikTokOpening& opening,
                                                 std::stop_token stop, std::optional<TikTokAnswerWait> answer) {
  const Deadline deadline =
      Deadline::in(std::chrono::duration<double>(tiktok_search_transition_seconds(timeout_seconds)))
          .capped_by(cdp::command_deadline_cap());
  bool answered = false;
  const TikTokTiming& timing = tiktok_timing();
  const nlohmann::json args = {{"query", query}};
  nlohmann::json last = nlohmann::json::object();
  HeldSince login_wall;
  // No page command outlives the wait by more than the grace; the last look
  // after it gets its own short deadline.
  std::optional<cdp::CommandDeadlineScope> cap(std::in_place, cdp::wait_command_cap(deadline));
  while (!deadline.expired()) {
    // Until the site answers, no page command outlives the time it has to.
    std::optional<cdp::CommandDeadlineScope> answer_cap;
    if (answer && !answered) answer_cap.emplace(answer->by);
    try {
      last = kTikTokPage.call_object(page, "searchState", args, stop);
    } catch (Error& e) {
      if (page.is_disconnected()) {
        e.add_context("TikTok CDP transport closed during search navigation");
        throw;
      }
      kit::pause(timing.search_failed_call_pause, stop, "the TikTok search was cancelled");
      last = {{"ok", false}, {"reason", "search_transition_in_progress"}, {"error", kit::outermost_message(e)}};
    }
    const std::string url = kTikTokPage.url_or_empty(page, stop);
    // A TikTok page is an answer, and so is a finished error page: the
    // navigation ended, and the judgement below says how.
    const bool error_page = url.starts_with(kSearchErrorPageScheme) && kit::text_is(last, "ready_state", "complete");
    if (tiktok_left_previous_url(opening, url) && (tiktok_parse_site_url(url) || error_page)) answered = true;
    if (answer && !answered && answer->by.expired()) {
      // Only the browser's own error page or the page before: say which site
      // kept silent rather than the browser's internal address.
      return {{"ok", false},
              {"reason", "search_navigation_timeout"},
              {"query", query},
              {"error", tiktok_silent_site_message(answer->seconds)}};
    }
    if (tiktok_left_previous_url(opening, url)) {
      if (url.size() >= 15 && url.starts_with(kSearchErrorPageScheme) && kit::text_is(last, "ready_state", "complete")) {
        return {{"ok", false},
                {"reason", "navigation_failed"},
                {"query", query},
                {"observed_url", url},
                {"observed_state", last}};
      }
      if (tiktok_parse_site_url(url)) {
        if (kit::flag(last, "login_required")) {
          // A login wall flashes while the page hydrates; only one that stays
          // is reported, and a ready result list is still accepted below.
          if (std::chrono::duration_cast<std::chrono::seconds>(login_wall.hold(std::chrono::steady_clock::now())) >=
              std::chrono::duration_cast<std::chrono::seconds>(timing.login_wall_persistence)) {
            return last;
          }
        } else if (tiktok_state_blocked(last)) {
          return last;
        } else {
          login_wall.reset();
        }
      }
      if (tiktok_search_url_matches(url, query) && tiktok_search_ready(last, query)) return last;
    }
    kit::pause(timing.search_poll, stop, "the TikTok search was cancelled");
  }
  cap.reset();
  const cdp::CommandDeadlineScope last_look(Deadline::in(cdp::kLastLookDeadline));
  return {{"ok", false},
          {"reason", "search_navigation_timeout"},
          {"query", query},
          {"observed_url", kTikTokPage.url_or_empty(page, stop)},
          {"observed_state", last}};
}

TikTokCardCollection tiktok_scroll_collect_cards(const cdp::PageSession& page, std::size_t limit,
                                                 std::stop_token stop) {
  TikTokCardCollection collected;
  std::vector<TikTokVideoCard>& cards = collected.cards;
  std::unordered_set<std::string> seen;
  int stalls = 0;
  const nlohmann::json card_args = {{"limit", limit}};
  try {
    while (cards.size() < limit && stalls < kSearchStalledPasses) {
      const std::size_t before = cards.size();
      for (TikTokVideoCard& card :
           tiktok_cards_from_values(kTikTokPage.call_array(page, "videoCards", card_args, stop))) {
        std::string key = card.video_id.empty() ? card.url : card.video_id;
        if (key.empty() || !seen.insert(std::move(key)).second) continue;
        cards.push_back(std::move(card));
      }
      if (cards.size() >= limit) break;
      stalls = cards.size() == before ? stalls + 1 : 0;
      if (scroll_moved(kTikTokPage.call_object(page, "scrollFeed", nlohmann::json{{"nudge_up", false}}, stop))) {
        collected.scroll_moved = true;
      }
      kit::pause(tiktok_timing().search_scroll_pause, stop, "the TikTok search was cancelled");
    }
  } catch (const std::exception& e) {
    if (cards.empty()) throw;
    collected.interruption = e.what();
  }
  if (cards.size() > limit) cards.resize(limit);
  return collected;
}

nlohmann::json search_tiktok(const cdp::PageSession& page, std::string_view query, double wait_seconds,
                             std::int64_t num, std::stop_token stop) {
  const std::string q(unicode::trim_white_space(query));
  if (q.empty()) throw Error("query is required");
  if (unicode::char_count(q) > kTikTokMaxQueryChars) throw Error(std::string(kTikTokQueryTooLong));
  // The wait bounds the opening of the results page as well as the watch of
  // it: the site gets the wait to answer at all; once it has, its results get
  // at least the 20 s a slow search needs to hydrate.
  const double answer_seconds = tiktok_search_transition_seconds(wait_seconds);
  const Deadline step =
      Deadline::in(std::chrono::duration<double>(tiktok_search_transition_seconds(std::max(wait_seconds, 20.0))));
  const TikTokAnswerWait answer{Deadline::in(std::chrono::duration<double>(answer_seconds)).capped_by(step),
                                answer_seconds};
  std::optional<TikTokOpening> opening;
  try {
    const cdp::CommandDeadlineScope cap(answer.by);
    opening = open_tiktok_url(page, tiktok_search_url(q), stop);
  } catch (const Error&) {
    // A tab stuck on a site that never answers does not take the address.
    if (page.is_disconnected()) throw;
    return {{"ok", false},
            {"query", q},
            {"reason", "search_navigation_timeout"},
            {"error", tiktok_silent_site_message(answer_seconds)},
            {"count", 0},
            {"cards", nlohmann::json::array()}};
  }
  nlohmann::json state = wait_for_tiktok_search_transition(
      page, q, std::chrono::duration<double>(step.remaining()).count(), *opening, stop, answer);
  if (const std::optional<std::string> reason = tiktok_blocked_reason(state)) {
    nlohmann::json refused = {{"ok", false},
                              {"query", q},
                              {"reason", *reason},
                              {"count", 0},
                              {"cards", nlohmann::json::array()}};
    // A site that did not answer says so in a sentence of its own.
    if (*reason == "search_navigation_timeout" && state.is_object() && state.contains("error")) {
      refused["error"] = state["error"];
    }
    refused["state"] = std::move(state);
    return refused;
  }
  const std::size_t limit = num <= 0 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(num, 100));
  const TikTokCardCollection collected = tiktok_scroll_collect_cards(page, limit, stop);
  if (collected.interruption) {
    // The failure may have taken the page with it: the cards stand without
    // its address.
    return {{"ok", false},
            {"query", q},
            {"url", kTikTokPage.url_or_empty(page, stop)},
            {"count", collected.cards.size()},
            {"cards", search_cards_json(collected.cards)},
            {"reason", kCollectionInterrupted},
            {"error", *collected.interruption}};
  }
  std::string url = kTikTokPage.current_url(page, stop);
  nlohmann::json found = {{"ok", true},
                          {"query", q},
                          {"url", std::move(url)},
                          {"count", collected.cards.size()},
                          {"cards", search_cards_json(collected.cards)}};
  // Below the limit the feed stopped growing: it has no more cards, unless
  // no scroll ever moved it.
  if (collected.cards.size() < limit) found["reason"] = stopped_list_reason(collected.scroll_moved);
  return found;
}

}  // namespace norva::sites::tiktok
