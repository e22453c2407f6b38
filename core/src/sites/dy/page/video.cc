#include "sites/dy/page/video.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/records.h"
#include "sites/dy/page/search_submit.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/urls.h"
#include "sites/kit/video_comments.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/held_since.h"
#include "util/sync.h"
#include "util/text.h"

namespace norva::sites::dy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCommentCap = 100;

std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

std::string text_at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json* found = kit::at_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

bool trimmed_empty(std::string_view text) { return text::trim_ascii(text).empty(); }

// Whole seconds the condition has held, now that it holds.
std::int64_t whole_seconds_held(HeldSince& held) {
  return std::chrono::duration_cast<std::chrono::seconds>(held.hold(Clock::now())).count();
}

// The comments the page shows, deduplicated, at most `limit`.
std::vector<DouyinComment> collect_comments(const cdp::PageSession& page, std::uint64_t limit, std::stop_token stop) {
  const kit::CommentScroll scroll{"DouyinComment", "Douyin comments returned an invalid entity",
                                  dy_timing().comment_scroll_pause, "Douyin page read cancelled"};
  return kit::collect_video_comments(page, kDouyinPage, limit, scroll, std::move(stop));
}

}  // namespace

DouyinOpened open_douyin_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop) {
  const std::string current = kDouyinPage.url_or_empty(page, stop);
  if (without_fragment(current) == without_fragment(url)) return {current, false};
  page.evaluate("performance.clearResourceTimings(); return true;", stop);
  kDouyinPage.navigate(page, url, stop);
  return {current, true};
}

nlohmann::json wait_for_page_identity(const cdp::PageSession& page, std::string_view callable, std::string_view key,
                                      std::string_view expected, double timeout_seconds, const DouyinOpened& opened,
                                      std::stop_token stop) {
  const double seconds = std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.5, 330.0) : 330.0;
  const Deadline deadline =
      Deadline::in(std::chrono::duration<double>(seconds)).capped_by(cdp::command_deadline_cap());
  const DyTiming& timing = dy_timing();
  const std::string previous = without_fragment(opened.previous_url);
  nlohmann::json last = nlohmann::json::object();
  HeldSince login_wall;
  // No page command outlives the wait by more than the grace; the last look
  // after it gets its own short deadline.
  std::optional<cdp::CommandDeadlineScope> cap(std::in_place, cdp::wait_command_cap(deadline));
  while (!deadline.expired()) {
    try {
      last = kDouyinPage.call_object(page, callable, std::nullopt, stop);
    } catch (const Error& e) {
      if (page.is_disconnected()) throw;
      // The evaluation error of a document being replaced: the page is
      // still loading, so keep polling.
      last = {{"ok", false}, {"reason", "page_transition_in_progress"}, {"error", e.chain().front()}};
      kit::pause(timing.identity_retry, stop, "Douyin page read cancelled");
      continue;
    }
    const std::string current = kDouyinPage.url_or_empty(page, stop);
    const bool still_on_previous = opened.navigated && without_fragment(current) == previous;
    if (!still_on_previous && is_douyin_url(current)) {
      const std::string identity = kit::text(last, key);
      const bool identity_ok = expected.empty() ? !identity.empty() : identity == expected;
      if ((kit::flag(last, "ok") && identity_ok) || kit::flag(last, "unavailable")) return last;
      const std::optional<std::string> reason = dy_blocked_reason(last);
      if (!reason) {
        login_wall.reset();
      } else if (*reason == "login_required") {
        if (whole_seconds_held(login_wall) > timing.login_persistence.count()) return last;
      } else {
        return last;
      }
    }
    kit::pause(timing.identity_poll, stop, "Douyin page read cancelled");
  }
  cap.reset();
  const cdp::CommandDeadlineScope last_look(Deadline::in(cdp::kLastLookDeadline));
  return {{"ok", false},
          {"reason", "navigation_timeout"},
          {"expected_identity", expected},
          {"observed_url", kDouyinPage.url_or_empty(page, stop)},
          {"observed_state", std::move(last)}};
}

nlohmann::json read_douyin_video(const cdp::PageSession& page, std::string_view locator, double wait_seconds,
                                 std::uint64_t num_comments, bool require_audio, std::stop_token stop) {
  const std::string url = douyin_video_url(locator);
  const std::string expected = douyin_video_id_from_url(url);
  const DouyinOpened opened = open_douyin_url(page, url, stop);
  nlohmann::json state =
      wait_for_page_identity(page, "videoState", "video_id", expected, std::max(wait_seconds, 20.0), opened, stop);
  if (const std::optional<std::string> reason = dy_blocked_reason(state)) {
    return {{"ok", false}, {"reason", *reason}, {"state", std::move(state)}};
  }
  if (kit::flag(state, "unavailable")) {
    return {{"ok", false}, {"reason", "video_unavailable"}, {"state", std::move(state)}};
  }
  if (!kit::flag(state, "ok")) return {{"ok", false}, {"reason", "not_video_detail"}, {"state", std::move(state)}};

  const DyTiming& timing = dy_timing();
  const double detail_seconds = std::isfinite(wait_seconds) ? std::clamp(wait_seconds, 1.0, 12.0) : 12.0;
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(detail_seconds));
  HeldSince ready_without_audio;
  nlohmann::json record;
  for (;;) {
    record = kDouyinPage.call_object(page, "videoDetail", std::nullopt, stop);
    const bool ready =
        !kit::text(record, "author_id").empty() && !text_at_pointer(record, "/video/resolved_url").empty();
    const bool has_audio = !text_at_pointer(record, "/video/audio_url").empty();
    if (ready && (has_audio || !require_audio)) break;
    if (ready) {
      if (whole_seconds_held(ready_without_audio) > timing.audio_grace.count()) break;
    } else {
      ready_without_audio.reset();
    }
    if (deadline.expired()) break;
    kit::pause(timing.detail_poll, stop, "Douyin page read cancelled");
  }

  DouyinVideo entity;
  try {
    entity = dy_from_json_value<DouyinVideo>(std::move(record));
  } catch (Error& e) {
    e.add_context("Douyin video detail returned an invalid entity");
    throw;
  }
  if (entity.video_id != kit::text(state, "video_id")) {
    return {{"ok", false}, {"reason", "video_navigation_mismatch"}, {"state", std::move(state)}};
  }
  std::vector<std::string> missing;
  if (trimmed_empty(entity.author_id)) missing.emplace_back("author_id");
  if (trimmed_empty(kit::text(entity.video, "resolved_url"))) missing.emplace_back("video.resolved_url");
  if (!missing.empty()) {
    return {{"ok", false},
            {"reason", "video_detail_incomplete"},
            {"missing", missing},
            {"entity", dy_to_json_value(entity)}};
  }
  if (num_comments > 0) {
    try {
      entity.top_comments = collect_comments(page, std::min(num_comments, kCommentCap), stop);
    } catch (const Error& e) {
      return {{"ok", false},
              {"reason", "video_comments_failed"},
              {"error", e.what()},
              {"entity", dy_to_json_value(entity)}};
    }
  }
  if (text::trim_ascii(entity.comments_count) == "0") return {{"ok", true}, {"entity", dy_to_json_value(entity)}};
  if (num_comments > 0 && entity.top_comments.empty()) {
    return {{"ok", false},
            {"reason", "video_detail_incomplete"},
            {"missing", {"comments"}},
            {"entity", dy_to_json_value(entity)}};
  }
  nlohmann::json read = {{"ok", true}, {"entity", dy_to_json_value(entity)}};
  // Fewer comments than asked for: the list stopped growing.
  if (num_comments > 0 && entity.top_comments.size() < std::min(num_comments, kCommentCap)) {
    read["comments_reason"] = "end_reached";
  }
  return read;
}

}  // namespace norva::sites::dy
