#include "sites/tiktok/page/author_scan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sites/result_helpers.h"
#include "sites/tiktok/page/identity.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/records.h"
#include "sites/tiktok/page/states.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/page/urls.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"

namespace norva::sites::tiktok {
namespace {

constexpr int kAuthorStalledPasses = 4;

nlohmann::json author_failure(std::string_view reason, nlohmann::json state) {
  return {{"ok", false}, {"reason", reason}, {"state", std::move(state)}};
}

TikTokAuthorProfile author_read_profile(const nlohmann::json& value) {
  return tiktok_page_error_context([&] { return tiktok_from_json_value<TikTokAuthorProfile>(value); },
                                   kInvalidAuthorEntity);
}

}  // namespace

nlohmann::json scan_tiktok_author(std::optional<std::int64_t> count, const cdp::PageSession& page,
                                  std::string_view author, double wait_seconds, std::stop_token stop) {
  const std::string profile_url = tiktok_author_url(author);
  const std::string expected_handle = tiktok_handle_from_text(profile_url);
  // The wait bounds the opening until TikTok answers; once it has, the
  // profile gets at least 20 s to show.
  const TikTokAnswerWait answer = tiktok_answer_wait(wait_seconds);
  const auto silent = [&] {
    const std::string said = tiktok_silent_site_message(answer.seconds);
    nlohmann::json failure =
        author_failure("navigation_timeout", {{"ok", false}, {"reason", "navigation_timeout"}, {"error", said}});
    failure["error"] = said;
    return failure;
  };
  const std::optional<TikTokOpening> opening = open_tiktok_url_within(page, profile_url, answer, stop);
  if (!opening) return silent();
  nlohmann::json initial = wait_for_tiktok_page_identity(page, "authorState", "handle", expected_handle,
                                                         std::max(wait_seconds, 20.0), *opening, stop, answer);
  if (tiktok_site_was_silent(initial)) return silent();
  if (const auto reason = tiktok_blocked_reason(initial)) return author_failure(*reason, std::move(initial));
  if (kit::flag(initial, "unavailable")) return author_failure("author_unavailable", std::move(initial));
  if (!kit::flag(initial, "ok")) return author_failure("not_author_profile", std::move(initial));

  const bool first_screen = !count.has_value();
  const std::size_t target = first_screen ? 100 : static_cast<std::size_t>(std::clamp<std::int64_t>(*count, 1, 100));
  const TikTokTiming& timing = tiktok_timing();
  if (first_screen) {
    kTikTokPage.call_object(page, "scrollFeed", nlohmann::json{{"to_top", true}}, stop);
    kit::pause(timing.author_to_top_pause, stop, "the TikTok author scan was cancelled");
  }

  std::vector<TikTokVideoCard> cards;
  std::unordered_set<std::string> keys;
  int stalls = 0;
  bool moved = false;
  // The last answer that decoded: a failure in a later pass keeps its profile.
  nlohmann::json last_profile = nlohmann::json::object();
  std::optional<std::string> interruption;
  const nlohmann::json profile_args = {{"limit", target}, {"viewport_only", first_screen}};
  try {
    while (cards.size() < target && stalls < kAuthorStalledPasses) {
      nlohmann::json answer = kTikTokPage.call_object(page, "authorProfile", profile_args, stop);
      nlohmann::json state = kTikTokPage.call_object(page, "authorState", std::nullopt, stop);
      if (const auto reason = tiktok_blocked_reason(state)) return author_failure(*reason, std::move(state));
      const std::size_t before = cards.size();
      TikTokAuthorProfile read = author_read_profile(answer);
      last_profile = std::move(answer);
      for (TikTokVideoCard& card : read.video_cards) {
        std::string key = card.video_id.empty() ? card.url : card.video_id;
        if (key.empty() || !keys.insert(std::move(key)).second) continue;
        cards.push_back(std::move(card));
      }
      if (first_screen || cards.size() >= target) break;
      stalls = cards.size() == before ? stalls + 1 : 0;
      if (scroll_moved(kTikTokPage.call_object(page, "scrollFeed", nlohmann::json{{"nudge_up", false}}, stop))) {
        moved = true;
      }
      kit::pause(timing.author_scroll_pause, stop, "the TikTok author scan was cancelled");
    }
  } catch (const std::exception& e) {
    if (cards.empty()) throw;
    interruption = e.what();
  }

  TikTokAuthorProfile profile = author_read_profile(last_profile);
  const std::string initial_handle = kit::text(initial, "handle");
  if (!text::equals_ignore_case(initial_handle, profile.handle)) {
    return author_failure("author_navigation_mismatch", std::move(initial));
  }
  if (!first_screen && cards.size() > target) cards.resize(target);
  const bool incomplete = !first_screen && cards.empty();
  const bool exhausted = !first_screen && cards.size() < target;
  profile.video_cards = std::move(cards);
  if (interruption) {
    return {{"ok", false},
            {"reason", kCollectionInterrupted},
            {"error", *interruption},
            {"profile", tiktok_to_json_value(profile)}};
  }
  if (incomplete) {
    return {{"ok", false},
            {"reason", "author_videos_incomplete"},
            {"missing", nlohmann::json::array({"video_cards"})},
            {"profile", tiktok_to_json_value(profile)}};
  }
  nlohmann::json scanned = {{"ok", true}, {"profile", tiktok_to_json_value(profile)}};
  // Below the count the grid stopped growing: the author has no more posts,
  // unless no scroll ever moved it.
  if (exhausted) scanned["reason"] = stopped_list_reason(moved);
  return scanned;
}

}  // namespace norva::sites::tiktok
