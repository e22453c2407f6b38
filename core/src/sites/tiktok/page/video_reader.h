#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Reading one TikTok post on the run's tab: its detail, its media and its
// top comments.
namespace norva::sites::tiktok {

inline constexpr std::string_view kInvalidVideoEntity = "TikTok video detail returned an invalid entity";
inline constexpr std::string_view kInvalidCommentEntity = "TikTok comments returned an invalid entity";
inline constexpr std::string_view kInvalidCanonicalVideoUrl = "canonical TikTok video URL is invalid";

// Polls videoDetail until it names an author and a resolved media URL, for
// `timeout_seconds` within 1..12 (12 when not finite); the last answer when
// the time runs out.
nlohmann::json wait_for_tiktok_video_detail(const cdp::PageSession& page, double timeout_seconds,
                                            std::stop_token stop);

// Opens the post (an id, a video or player URL or a short link), falls back to
// the player page when the post page does not load, starts playback when
// `media_wanted`, re-reads a player page's post on its canonical page and
// collects up to `num_comments` (at most 100) comments. Answers {ok true,
// entity} or {ok false, reason, ...} when the page answered without a usable
// post; throws Error for an invalid locator, navigation and detail failures.
nlohmann::json read_tiktok_video(const cdp::PageSession& page, std::string_view locator, double wait_seconds,
                                 std::int64_t num_comments, bool media_wanted, std::stop_token stop);

// The post's canonical address from the page's author and video ids: the id
// is one encoded path segment, and the result must be a TikTok address of
// the form /@<handle>/video/<id>. Throws Error kInvalidCanonicalVideoUrl.
std::string tiktok_canonical_video_url(std::string_view author_id, std::string_view video_id);

}  // namespace norva::sites::tiktok
