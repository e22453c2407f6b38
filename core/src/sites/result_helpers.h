#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// One reading of the JSON results that site tools build from their page
// scripts: whether the site blocked the tool, marking a result as failed, and
// whether a polled result is final.
namespace norva::sites {

// The reason of a result that keeps what was collected before a page-script
// failure ended the collection; the failure's text goes with it as `error`.
inline constexpr std::string_view kCollectionInterrupted = "collection_interrupted";

// Why a scrolled list ended below the count asked for: it stopped growing
// although its scrolls moved (the list has no more); none of its scrolls
// moved the page, so the end was never reached; or the collection's time ran
// out while the list was still growing.
inline constexpr std::string_view kFeedExhausted = "feed_exhausted";
inline constexpr std::string_view kScrollHadNoEffect = "scroll_had_no_effect";
inline constexpr std::string_view kDeadlineReached = "deadline_reached";

// Whether a scroll step could reach further down the list: its answer says
// the page moved (`moved`) or that the list's end already shows whole
// (`end_shown`, nothing left to scroll to); a step that says neither counts
// as moved.
bool scroll_moved(const nlohmann::json& answer);

// The reason of a list that stopped growing below its limit: `ended` when
// one of its scrolls moved, else kScrollHadNoEffect.
inline std::string_view stopped_list_reason(bool any_scroll_moved, std::string_view ended = kFeedExhausted) {
  return any_scroll_moved ? ended : kScrollHadNoEffect;
}

// "login_required", "challenge_required" or "rate_limited": the first of
// `status`, `error`, `reason` that is a string equal to one of them, else the
// first of the booleans `login_required`, `challenge_required`,
// `rate_limited` that is true. Exact comparison.
std::optional<std::string_view> blocked_reason(const nlohmann::json& result);

// An object gets `ok` false and, unless it has one, `reason`; any other value
// is returned unchanged.
nlohmann::json set_result_reason(nlohmann::json result, std::string_view reason);

// `ok` true, a blocked reason, or the state word "empty" (`status` when it is
// a string, else `error`).
bool is_terminal_tool_result(const nlohmann::json& result);

}  // namespace norva::sites
