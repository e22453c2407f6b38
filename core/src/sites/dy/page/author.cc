#include "sites/dy/page/author.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/records.h"
#include "sites/dy/page/search_submit.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/page/video.h"
#include "sites/dy/urls.h"
#include "sites/result_helpers.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"

namespace norva::sites::dy {
namespace {

constexpr std::int64_t kFirstScreenTarget = 100;
constexpr int kStallLimit = 4;

DouyinAuthorProfile decode_profile(nlohmann::json value) {
  try {
    return dy_from_json_value<DouyinAuthorProfile>(std::move(value));
  } catch (Error& e) {
    e.add_context("Douyin author page returned an invalid entity");
    throw;
  }
}

}  // namespace

nlohmann::json scan_douyin_author(const cdp::PageSession& page, std::string_view author,
                                  std::optional<std::int64_t> num, double wait_seconds, std::stop_token stop) {
  const std::string url = douyin_author_url(author);
  const std::string expected = douyin_author_id_from_url(url);
  const DouyinOpened opened = open_douyin_url(page, url, stop);
  nlohmann::json initial =
      wait_for_page_identity(page, "authorState", "author_id", expected, std::max(wait_seconds, 20.0), opened, stop);
  if (const std::optional<std::string> reason = dy_blocked_reason(initial)) {
    return {{"ok", false}, {"reason", *reason}, {"state", std::move(initial)}};
  }
  if (kit::flag(initial, "unavailable")) {
    return {{"ok", false}, {"reason", "author_unavailable"}, {"state", std::move(initial)}};
  }
  if (!kit::flag(initial, "ok")) {
    return {{"ok", false}, {"reason", "not_author_profile"}, {"state", std::move(initial)}};
  }

  const DyTiming& timing = dy_timing();
  const bool first_screen = !num.has_value();
  const std::int64_t target = num.value_or(kFirstScreenTarget);
  if (first_screen) {
    kDouyinPage.call_object(page, "scrollFeed", nlohmann::json{{"to_top", true}}, stop);
    kit::pause(timing.author_top_pause, stop, "Douyin author scan cancelled");
  }

  std::vector<DouyinVideoCard> cards;
  std::set<std::string> keys;
  int stalls = 0;
  bool has_works = false;
  bool refreshed = false;
  bool moved = false;
  // Why the grid ended below the count asked for, when it did.
  std::string_view short_reason;
  std::optional<nlohmann::json> refused;
  // The last answer that decoded: a failure in a later pass keeps its profile.
  nlohmann::json last_profile = nlohmann::json::object();
  const double collect_seconds = std::isfinite(wait_seconds) ? std::clamp(wait_seconds, 5.0, 30.0) : 30.0;
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(collect_seconds));
  std::optional<std::string> interruption;
  try {
    while (std::cmp_less(cards.size(), target)) {
      nlohmann::json answer = kDouyinPage.call_object(
          page, "authorProfile", nlohmann::json{{"limit", target}, {"viewport_only", first_screen}}, stop);
      const DouyinAuthorProfile profile = decode_profile(answer);
      last_profile = std::move(answer);
      const std::string_view works = text::trim_ascii(profile.video_count);
      const bool works_shown = !works.empty();
      if (works_shown && works != "0") has_works = true;
      const std::size_t before = cards.size();
      for (const DouyinVideoCard& card : profile.video_cards) {
        std::string key = card.video_id.empty() ? card.url : card.video_id;
        if (key.empty() || !keys.insert(std::move(key)).second) continue;
        cards.push_back(card);
      }
      if ((first_screen && !cards.empty()) || std::cmp_greater_equal(cards.size(), target)) break;
      stalls = cards.size() == before ? stalls + 1 : 0;
      if (cards.empty()) {
        nlohmann::json state = kDouyinPage.call_object(page, "authorState", std::nullopt, stop);
        if (!kit::text(state, "posts_error").empty()) {
          if (refreshed) {
            refused = std::move(state);
            break;
          }
          // The site sometimes refuses the works list once; its own refresh
          // control asks again.
          refreshed = true;
          kDouyinPage.call_object(page, "refreshAuthorPosts", std::nullopt, stop);
          kit::pause(timing.author_refresh_pause, stop, "Douyin author scan cancelled");
          continue;
        }
      }
      if (deadline.expired()) {
        // A grid the time ran out on before it stopped growing is cut, not
        // complete.
        short_reason = kDeadlineReached;
        break;
      }
      if (stalls >= kStallLimit && !cards.empty()) {
        short_reason = stopped_list_reason(moved);
        break;
      }
      if (stalls >= kStallLimit && cards.empty() && works_shown && !has_works) break;
      if (!cards.empty()) {
        if (scroll_moved(kDouyinPage.call_object(page, "scrollFeed", nlohmann::json{{"nudge_up", false}}, stop))) {
          moved = true;
        }
        kit::pause(timing.author_scroll_pause, stop, "Douyin author scan cancelled");
      } else {
        kit::pause(timing.author_empty_pause, stop, "Douyin author scan cancelled");
      }
    }
  } catch (const std::exception& e) {
    if (cards.empty()) throw;
    interruption = e.what();
  }

  DouyinAuthorProfile profile = decode_profile(last_profile);
  if (kit::text(initial, "author_id") != profile.author_id) {
    return {{"ok", false}, {"reason", "author_navigation_mismatch"}, {"state", std::move(initial)}};
  }
  if (num && std::cmp_greater(cards.size(), *num)) cards.resize(static_cast<std::size_t>(*num));
  profile.video_cards = std::move(cards);
  if (interruption) {
    return {{"ok", false},
            {"reason", kCollectionInterrupted},
            {"error", *interruption},
            {"profile", dy_to_json_value(profile)}};
  }
  if (refused) {
    return {{"ok", false},
            {"reason", "author_videos_refused"},
            {"profile", dy_to_json_value(profile)},
            {"state", std::move(*refused)}};
  }
  if (has_works && profile.video_cards.empty()) {
    return {{"ok", false},
            {"reason", "author_videos_not_loaded"},
            {"profile", dy_to_json_value(profile)},
            {"state", std::move(initial)}};
  }
  nlohmann::json scanned = {{"ok", true}, {"profile", dy_to_json_value(profile)}};
  if (num && !short_reason.empty() && std::cmp_less(profile.video_cards.size(), *num)) scanned["reason"] = short_reason;
  return scanned;
}

}  // namespace norva::sites::dy
