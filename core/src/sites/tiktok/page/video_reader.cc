#include "sites/tiktok/page/video_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sites/kit/video_comments.h"
#include "sites/tiktok/page/identity.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/records.h"
#include "sites/tiktok/page/states.h"
#include "sites/tiktok/page/timing.h"
#include "sites/tiktok/page/urls.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::sites::tiktok {
namespace {

constexpr std::string_view kPlayerPath = "/player/v1/";

using Json = nlohmann::json;

bool is_player_url(std::string_view url) { return url.find(kPlayerPath) != std::string_view::npos; }

TikTokVideo reader_read_entity(Json record, std::string_view context) {
  return tiktok_page_error_context([&] { return tiktok_from_json_value<TikTokVideo>(std::move(record)); }, context);
}

std::string reader_trimmed(std::string_view text) { return std::string(text::trim_ascii(text)); }

// Starts playback on a player page, which otherwise never asks for its media.
// Clicks only at a point the page reports as the button's own; every failure
// here leaves the read to go on without a click.
void start_player(const cdp::PageSession& page, std::stop_token stop) {
  try {
    if (!is_player_url(kTikTokPage.url_or_empty(page, stop))) return;
    const Json button = kTikTokPage.call_object(page, "playerPlayButton", std::nullopt, stop);
    const auto x = kit::number(button, "x");
    const auto y = kit::number(button, "y");
    if (!kit::flag(button, "found") || !kit::flag(button, "hit_owned") || !x || !y || !std::isfinite(*x) ||
        !std::isfinite(*y)) {
      return;
    }
    page.click_at(*x, *y, stop);
    kit::pause(tiktok_timing().play_click_pause, stop, "reading the TikTok video was cancelled");
  } catch (const Error&) {
  }
}

// Opens the comment panel: dismisses a guide, clicks the comments control
// (not more often than every two seconds) until the panel reports ready or
// the activation time runs out.
void activate_comments(const cdp::PageSession& page, std::stop_token stop) {
  const TikTokTiming& timing = tiktok_timing();
  const Deadline deadline = Deadline::in(timing.comment_activation_deadline);
  std::optional<std::chrono::steady_clock::time_point> last_open;
  while (!deadline.expired()) {
    const Json answer = kTikTokPage.call_object(page, "commentActivation", std::nullopt, stop);
    if (kit::flag(answer, "ready")) return;
    const std::string action = kit::text(answer, "action");
    const auto now = std::chrono::steady_clock::now();
    const bool may_open =
        !last_open || std::chrono::duration_cast<std::chrono::seconds>(now - *last_open) >=
                          std::chrono::duration_cast<std::chrono::seconds>(timing.open_comments_spacing);
    // A control the page does not own at its point (an overlay covering it)
    // is treated as not found.
    if (kit::flag(answer, "found") && kit::flag(answer, "hit_owned") &&
        (action == "dismiss_guide" || (action == "open_comments" && may_open))) {
      const auto x = kit::number(answer, "x");
      const auto y = kit::number(answer, "y");
      if (x && y && std::isfinite(*x) && std::isfinite(*y)) {
        page.click_at(*x, *y, stop);
        if (action == "open_comments") last_open = std::chrono::steady_clock::now();
      }
    }
    kit::pause(timing.comment_activation_poll, stop, "reading the TikTok video was cancelled");
  }
}

std::vector<TikTokComment> collect_comments(const cdp::PageSession& page, std::size_t limit, std::stop_token stop) {
  const kit::CommentScroll scroll{"TikTokComment", kInvalidCommentEntity, tiktok_timing().comment_scroll_pause,
                                  "reading the TikTok video was cancelled"};
  return kit::collect_video_comments(page, kTikTokPage, limit, scroll, std::move(stop));
}

// The canonical page's reading of a post first read on its player page:
// either the canonical entity or the failure object to answer with.
double reader_identity_wait(double wait_seconds) {
  return std::max(wait_seconds, std::chrono::duration<double>(tiktok_timing().video_identity_min_wait).count());
}

struct CanonicalReading {
  std::optional<TikTokVideo> entity;
  Json failure;
};

CanonicalReading canonical_reread(const cdp::PageSession& page, const TikTokVideo& entity, double wait_seconds,
                                  std::stop_token stop) {
  const Json entity_json = tiktok_to_json_value(entity);
  const auto failed = [&](std::string_view reason, Json state) {
    return CanonicalReading{std::nullopt,
                            {{"ok", false}, {"reason", reason}, {"state", std::move(state)}, {"entity", entity_json}}};
  };
  try {
    const std::string url = tiktok_canonical_video_url(entity.author_id, entity.video_id);
    const TikTokAnswerWait answer = tiktok_answer_wait(wait_seconds);
    const auto silent = [&] {
      return CanonicalReading{std::nullopt,
                              {{"ok", false},
                               {"reason", "video_canonical_navigation_failed"},
                               {"error", tiktok_silent_site_message(answer.seconds)},
                               {"entity", entity_json}}};
    };
    const std::optional<TikTokOpening> opening = open_tiktok_url_within(page, url, answer, stop);
    if (!opening) return silent();
    Json state = wait_for_tiktok_page_identity(page, "videoState", "video_id", entity.video_id,
                                               reader_identity_wait(wait_seconds), *opening, stop, answer);
    if (tiktok_site_was_silent(state)) return silent();
    if (const auto reason = tiktok_blocked_reason(state)) return failed(*reason, std::move(state));
    if (!kit::flag(state, "ok")) return failed("not_video_detail", std::move(state));
    TikTokVideo canonical =
        reader_read_entity(wait_for_tiktok_video_detail(page, wait_seconds, stop), kCanonicalVideoDetailInvalid);
    if (canonical.video_id != entity.video_id) {
      return failed("video_navigation_mismatch", {{"expected_video_id", entity.video_id},
                                                  {"observed_video_id", canonical.video_id},
                                                  {"url", kTikTokPage.url_or_empty(page, stop)}});
    }
    if (reader_trimmed(canonical.author_id).empty()) {
      return failed("video_detail_incomplete", {{"video_id", canonical.video_id},
                                                {"has_author", false},
                                                {"url", kTikTokPage.url_or_empty(page, stop)}});
    }
    return CanonicalReading{std::move(canonical), Json()};
  } catch (const Error& e) {
    return CanonicalReading{std::nullopt,
                            {{"ok", false},
                             {"reason", "video_canonical_navigation_failed"},
                             {"error", e.what()},
                             {"entity", entity_json}}};
  }
}

}  // namespace

std::string tiktok_canonical_video_url(std::string_view author_id, std::string_view video_id) {
  std::string handle = "_";
  try {
    const std::string profile = tiktok_author_url(author_id);
    if (const std::string from_profile = tiktok_handle_from_text(profile); !from_profile.empty()) handle = from_profile;
  } catch (const Error&) {
  }
  const std::string segment = url::percent_encode_component(video_id);
  const std::string candidate = std::string(kTikTokOrigin) + "/@" + handle + "/video/" + segment;
  const auto parsed = tiktok_parse_site_url(candidate);
  if (video_id.empty() || !parsed || parsed->path_segments.size() != 3 || parsed->path_segments[0] != "@" + handle ||
      parsed->path_segments[1] != "video" || parsed->path_segments[2] != segment || parsed->query ||
      parsed->fragment) {
    throw Error(std::string(kInvalidCanonicalVideoUrl));
  }
  return parsed->href();
}

Json wait_for_tiktok_video_detail(const cdp::PageSession& page, double timeout_seconds, std::stop_token stop) {
  const double cap = std::chrono::duration<double>(tiktok_timing().video_detail_max_wait).count();
  const double seconds = std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, std::min(1.0, cap), cap) : cap;
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(seconds));
  for (;;) {
    Json record = kTikTokPage.call_object(page, "videoDetail", std::nullopt, stop);
    const Json* resolved = nullptr;
    if (const auto video = record.find("video"); video != record.end() && video->is_object()) {
      if (const auto it = video->find("resolved_url"); it != video->end()) resolved = &*it;
    }
    if (!kit::text(record, "author_id").empty() && resolved != nullptr && resolved->is_string() &&
        !resolved->get_ref<const std::string&>().empty()) {
      return record;
    }
    if (deadline.expired()) return record;
    kit::pause(tiktok_timing().detail_poll, stop, "reading the TikTok video was cancelled");
  }
}

Json read_tiktok_video(const cdp::PageSession& page, std::string_view locator, double wait_seconds,
                       std::int64_t num_comments, bool media_wanted, std::stop_token stop) {
  const std::string request_url = tiktok_video_url(locator);
  const std::string expected = tiktok_video_id_from_text(request_url);
  const double identity_wait = reader_identity_wait(wait_seconds);
  // The wait bounds each opening until TikTok answers; once it has, the post
  // gets at least the identity wait's least time to show.
  const auto opened = [&](const std::string& url, std::string_view identity) {
    const TikTokAnswerWait answer = tiktok_answer_wait(wait_seconds);
    const std::optional<TikTokOpening> opening = open_tiktok_url_within(page, url, answer, stop);
    if (!opening) {
      return Json{{"ok", false},
                  {"reason", "navigation_timeout"},
                  {"expected_identity", identity},
                  {"error", tiktok_silent_site_message(answer.seconds)}};
    }
    return wait_for_tiktok_page_identity(page, "videoState", "video_id", identity, identity_wait, *opening, stop,
                                         answer);
  };
  Json state = opened(request_url, expected);

  std::string resolved = expected;
  if (resolved.empty()) resolved = kit::text(state, "video_id");
  if (resolved.empty()) resolved = tiktok_video_id_from_text(kit::text(state, "observed_url"));
  if (resolved.empty() && state.contains("observed_state")) resolved = kit::text(state["observed_state"], "video_id");
  if (resolved.empty()) resolved = tiktok_video_id_from_text(kTikTokPage.url_or_empty(page, stop));

  // A post page that never loads (or never answers) is often still served
  // by the embeddable player.
  const std::string reason = kit::text(state, "reason");
  if ((reason == "navigation_failed" || reason == "navigation_timeout") && !resolved.empty() &&
      !is_player_url(request_url)) {
    const std::string player_url = std::string(kTikTokOrigin) + std::string(kPlayerPath) + url::percent_encode_component(resolved);
    state = opened(player_url, resolved);
  }
  // A site that never answered is named in a sentence rather than by the
  // address the tab was left on.
  if (tiktok_site_was_silent(state)) {
    return {{"ok", false}, {"reason", "navigation_timeout"}, {"error", kit::text(state, "error")}, {"state", state}};
  }

  if (const auto blocked = tiktok_blocked_reason(state)) {
    return {{"ok", false}, {"reason", *blocked}, {"state", std::move(state)}};
  }
  if (kit::flag(state, "unavailable")) return {{"ok", false}, {"reason", "video_unavailable"}, {"state", state}};
  if (!kit::flag(state, "ok")) return {{"ok", false}, {"reason", "not_video_detail"}, {"state", state}};

  if (media_wanted) start_player(page, stop);
  TikTokVideo entity = reader_read_entity(wait_for_tiktok_video_detail(page, wait_seconds, stop), kInvalidVideoEntity);
  bool on_player = is_player_url(kTikTokPage.url_or_empty(page, stop));
  if (entity.video_id != kit::text(state, "video_id")) {
    return {{"ok", false}, {"reason", "video_navigation_mismatch"}, {"state", state}};
  }

  if (on_player) {
    CanonicalReading canonical = canonical_reread(page, entity, wait_seconds, stop);
    if (!canonical.entity) return std::move(canonical.failure);
    entity = merge_tiktok_video_detail(std::move(*canonical.entity), std::move(entity));
    try {
      on_player = is_player_url(kTikTokPage.current_url(page, stop));
    } catch (const Error& e) {
      return {{"ok", false},
              {"reason", "video_canonical_status_failed"},
              {"error", e.what()},
              {"entity", tiktok_to_json_value(entity)}};
    }
  }

  if (reader_trimmed(entity.author_id).empty()) {
    return {{"ok", false},
            {"reason", "video_detail_incomplete"},
            {"state", state},
            {"has_author", false},
            {"entity", tiktok_to_json_value(entity)}};
  }

  const std::size_t comments_wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(num_comments, 0, 100));
  const bool comments_read = num_comments > 0 && !on_player;
  if (comments_read) {
    try {
      activate_comments(page, stop);
      entity.top_comments = collect_comments(page, comments_wanted, stop);
    } catch (const Error& e) {
      return {{"ok", false},
              {"reason", "video_comments_failed"},
              {"error", e.what()},
              {"entity", tiktok_to_json_value(entity)}};
    }
  }

  Json missing = Json::array();
  if (reader_trimmed(entity.comments_count) != "0" && num_comments > 0 && (on_player || entity.top_comments.empty())) {
    missing.push_back("comments");
  }
  if (media_wanted) {
    const Json* resolved_url = nullptr;
    if (entity.video.is_object()) {
      if (const auto it = entity.video.find("resolved_url"); it != entity.video.end()) resolved_url = &*it;
    }
    if (resolved_url == nullptr || !resolved_url->is_string() || resolved_url->get_ref<const std::string&>().empty()) {
      missing.push_back("media");
    }
  }
  if (missing.empty()) {
    Json read = {{"ok", true}, {"entity", tiktok_to_json_value(entity)}};
    // Fewer comments than asked for: the list stopped growing.
    if (comments_read && entity.top_comments.size() < comments_wanted) read["comments_reason"] = "end_reached";
    return read;
  }
  return {{"ok", false},
          {"reason", "video_detail_incomplete"},
          {"missing", std::move(missing)},
          {"entity", tiktok_to_json_value(entity)}};
}

}  // namespace norva::sites::tiktok
