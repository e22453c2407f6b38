#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"
#include "sites/kit/page_reply.h"
#include "sites/site_browser_run.h"

// The compact records the Instagram tools hand the model for an opened post
// and its comments, the reading that waits for an opened post to hydrate, and
// the lenient argument readers the tools share.
namespace norva::sites::instagram {

// A JSON integer within the signed 64-bit range, else the default; then
// clamped to the bounds.
std::int64_t instagram_int_arg(const nlohmann::json& input, std::string_view key, std::int64_t fallback,
                               std::int64_t low, std::int64_t high);
// Any JSON number, else the default; then clamped.
double instagram_number_arg(const nlohmann::json& input, std::string_view key, double fallback, double low,
                            double high);
// A JSON boolean, else the default.
bool instagram_bool_arg(const nlohmann::json& input, std::string_view key, bool fallback);

// Non-empty and not a byte-range piece of a video (bytestart/byteend).
bool instagram_playable_video_url(const nlohmann::json& url);

// Polls postDetail (through the run's archive) until the open post has
// hydrated or min(max(wait, 1), 12) seconds have passed; the last reading.
nlohmann::json read_instagram_post_detail(const std::shared_ptr<cdp::PageSession>& page,
                                          const agent::ToolContext& context, std::string_view fallback_video_url,
                                          double wait_seconds);

// Whether a postDetail reading counts as hydrated (author, date; a Reel also
// its playable video and settled likes).
bool instagram_post_hydrated(const nlohmann::json& detail, std::string_view fallback_video_url);

// The post record of a postDetail reading with its collected comments;
// `comments_reason` the reason they ended below the limit asked for, when
// they did.
nlohmann::json instagram_post_record(std::string_view id, const nlohmann::json& detail,
                                     const nlohmann::json& comments, std::string_view fallback_video_url,
                                     std::string_view comments_reason = {});

// One comment item reduced to text, reply count, author, url and likes.
nlohmann::json instagram_comment_record(const nlohmann::json& comment);

// The comments of the open post: none for a limit of 0, else the paginated
// `comments` reading up to the limit.
PaginatedList collect_instagram_comment_list(const std::shared_ptr<cdp::PageSession>& page,
                                             const agent::ToolContext& context, std::int64_t limit);
inline nlohmann::json collect_instagram_comments(const std::shared_ptr<cdp::PageSession>& page,
                                                 const agent::ToolContext& context, std::int64_t limit) {
  return collect_instagram_comment_list(page, context, limit).items;
}

// An error's whole chain, "context: cause".
std::string instagram_error_text(const std::exception& error);

}  // namespace norva::sites::instagram

namespace norva::sites::instagram {

// The point of a target reading that may be clicked: `ok` and `hit_owned`
// true and both coordinates JSON numbers; nothing otherwise (a missing
// coordinate never becomes 0).
// The Search control's reading is not `ok` (the panel is not open yet), so
// it is judged without that key.
std::optional<std::pair<double, double>> instagram_owned_point(const nlohmann::json& target, bool require_ok = true);

// The comment routine's names for kit::text, kit::flag and kit::status_or.
inline std::string instagram_string(const nlohmann::json& item, std::string_view key) { return kit::text(item, key); }
inline bool instagram_flag(const nlohmann::json& result, std::string_view key) { return kit::flag(result, key); }
inline std::string instagram_status_or(const nlohmann::json& reading, std::string_view fallback) {
  return kit::status_or(reading, fallback);
}

// The trimmed query: required, at most 512 characters.
std::string instagram_query_arg(const nlohmann::json& input);

}  // namespace norva::sites::instagram
