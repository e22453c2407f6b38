#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sites/tiktok/page/records.h"
#include "util/error.h"

// Decisions over the page states TikTok's page scripts report (which gate a
// page shows, whether a search is blocked or has settled) and the merge of
// two readings of one video. Missing or mistyped keys count as not set; none
// of the classifiers fails.
namespace norva::sites::tiktok {

inline constexpr std::string_view kMergedVideoInvalid = "merged TikTok video detail is invalid";
inline constexpr std::string_view kCanonicalVideoDetailInvalid =
    "canonical TikTok video detail returned an invalid entity";

// "challenge_required", then "login_required", then a navigation or search
// failure the state names in `reason`; nothing for any other state.
std::optional<std::string> tiktok_state_reason(const nlohmann::json& state);
// A login or challenge gate, or `reason` "search_unavailable".
bool tiktok_search_blocked(const nlohmann::json& state);
// The page shows the query (visible box, title or address), is not blank, and
// has cards or an explicit no-results block.
bool tiktok_search_settled(const nlohmann::json& state, std::string_view query);

// Fills the gaps of `target` from `source`, recursively: nulls, blank texts
// and zero numbers take the source's value, arrays gain the source elements
// they lack, objects gain missing keys; everything else stands.
void merge_json_gaps(nlohmann::json& target, const nlohmann::json& source);

// The primary reading with its gaps filled from the secondary. Throws Error
// kMergedVideoInvalid over the reading error when the merge no longer reads.
TikTokVideo merge_tiktok_video(TikTokVideo primary, TikTokVideo secondary);

// The result of `read` (a reading of a page-script value), or its Error with
// `context` added.
template <class Read>
auto tiktok_page_error_context(Read&& read, std::string_view context) -> decltype(read()) {
  try {
    return read();
  } catch (Error& e) {
    e.add_context(std::string(context));
    throw;
  }
}

// The names the TikTok tools use for the operations above.
inline bool tiktok_state_blocked(const nlohmann::json& state) { return tiktok_search_blocked(state); }
inline std::optional<std::string> tiktok_blocked_reason(const nlohmann::json& state) {
  return tiktok_state_reason(state);
}
// The search state's `query` echoes the expected query, so only the visible
// box, the title and the address can show the page has moved to it.
inline bool tiktok_search_ready(const nlohmann::json& state, std::string_view query) {
  return tiktok_search_settled(state, query);
}
inline TikTokVideo merge_tiktok_video_detail(TikTokVideo canonical, TikTokVideo player) {
  return merge_tiktok_video(std::move(canonical), std::move(player));
}

}  // namespace norva::sites::tiktok
