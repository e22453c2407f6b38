#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "cdp/page_session.h"
#include "sites/kit/site_page.h"
#include "sites/kit/video_records.h"

// The comment reading the short-video sites share: the page's `comments`
// callable, then `scrollComments`, until enough comments or the list stops
// growing.
namespace norva::sites::kit {

struct CommentScroll {
  std::string_view record_name;     // "TikTokComment": what the comments read as
  std::string_view invalid_entity;  // the context of a comment that does not read
  std::chrono::milliseconds pause;  // after each scroll
  std::string_view cancelled;       // the message of a stop during that pause
};

// The comments the page shows, deduplicated (by id, else by author and
// text; comments without text are skipped), at most `limit`. Four passes in
// a row without a new comment end the reading. A comment that does not read
// throws its Error with `invalid_entity` as context.
std::vector<VideoComment> collect_video_comments(const cdp::PageSession& page, const SitePage& site,
                                                 std::uint64_t limit, const CommentScroll& scroll,
                                                 std::stop_token stop);

}  // namespace norva::sites::kit
