#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// comment: one comment with an exact text on one explicitly named
// Xiaohongshu note, written only with trusted pointer and keyboard events.
// A long chain of read-only checks comes first; the one submit click is
// reserved in an action receipt before it is made, so one account, note and
// text is submitted at most once across retries, crashes and concurrent
// calls; an unclear outcome stays commit_unknown and is settled later by
// reading the rendered comments, never by clicking again.
namespace norva::sites::xhs {

// The complete HTTPS Xiaohongshu note URL of `note` in the URL parser's
// normal form, its query (the access token) kept. Throws Error for a bare id,
// another scheme or host, or a URL without a note id.
std::string canonical_xhs_note_url(std::string_view note);

// The note id of a note URL: the segment after "explore" or "search_result",
// after "discovery/item", or after "discovery" otherwise; nothing when the
// URL has no such pair.
std::optional<std::string> xhs_note_id_from_url(std::string_view url);

// The block code of a pageState reply: its login, challenge or rate-limit
// flags, else the verification and rate-limit flags of its search state.
std::optional<std::string> xhs_page_block_reason(const nlohmann::json& page_state);

// The click point of a target reply that is ok, hit-owned, for the expected
// note and carries numeric x and y.
std::optional<std::pair<double, double>> owned_note_hit_point(const nlohmann::json& reply, std::string_view note_id);

// The string elements of the reply's `ids`.
std::vector<std::string> rendered_comment_ids(const nlohmann::json& reply);

// The input's wait_seconds: a finite number clamped to 1..330, else 30.
double xhs_comment_wait_seconds(const nlohmann::json& input);

// The pauses and budgets of the action, in one place so tests can shorten
// them.
struct XhsCommentTiming {
  std::chrono::milliseconds login_wait{6000};
  std::chrono::milliseconds login_poll{250};
  std::chrono::milliseconds editor_pause{250};
  std::chrono::milliseconds draft_budget{5000};
  std::chrono::milliseconds draft_poll{150};
  std::chrono::milliseconds observe_poll{500};
};
XhsCommentTiming& xhs_comment_timing();

// Binds the comment tool into its slot of the Xiaohongshu tool sets.
void bind_xhs_comment_tool();

}  // namespace norva::sites::xhs
