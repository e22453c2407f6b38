#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Reading one TikTok creator profile on the run's tab with the cards of its
// post grid.
namespace norva::sites::tiktok {

inline constexpr std::string_view kInvalidAuthorEntity = "TikTok author page returned an invalid entity";

// Opens the creator's profile (a handle or profile URL), waits until it shows
// that creator (at least 20 s) and collects grid cards: the first visible
// screen when `count` is absent, else at least `count` (at most 100) by
// scrolling until four passes bring nothing new. Answers {ok true, profile},
// or {ok false, reason, state} for a gate, a missing or drifting profile, and
// {ok false, reason "author_videos_incomplete", missing ["video_cards"],
// profile} when a count was asked for and no card was found. A page-script
// failure once cards are held ends the scan with {ok false, reason
// "collection_interrupted", error, profile} holding them. Throws Error for an
// invalid author, earlier page failures and kInvalidAuthorEntity.
nlohmann::json scan_tiktok_author(std::optional<std::int64_t> count, const cdp::PageSession& page,
                                  std::string_view author, double wait_seconds, std::stop_token stop);

}  // namespace norva::sites::tiktok
