#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/xhs/page.h"
#include "sites/xhs/page/note_media.h"

// The open note on the run's Xiaohongshu tab: opening it from a result card,
// waiting for its overlay, closing it, loading and reading its comments, and
// reading it with its media.
namespace norva::sites::xhs {

// ---- note state and closing ----

// Polls noteOpen (at once, then every 150 ms) until its `detail_ready`
// equals `open` or max(wait, 0.2 s) has passed; returns the last answer (one
// more read when that was empty). Throws noteOpen's error.
nlohmann::json wait_xhs_note_state(const XhsPageContext& context, double wait_seconds, bool open,
                                   std::stop_token stop);
inline nlohmann::json wait_for_note_state(const XhsPageContext& context, bool open, double wait_seconds,
                                          std::stop_token stop) {
  return wait_xhs_note_state(context, wait_seconds, open, std::move(stop));
}

// Closes the open note: Escape, a dispatched Escape, the close control, and
// (on a note's own route) history back, each followed by a wait of
// max(wait, 0.2 s). Returns {ok, strategy, state, url, ...}; "close_failed"
// with the page's block fields when nothing worked. A close empties the
// shared last-note slot.
nlohmann::json close_xhs_note(const XhsPageContext& context, double wait_seconds, std::stop_token stop);

// ---- comments ----

// Cuts comments and their replies together to `budget` items (below 1: no
// cut): comments in order, each using one, then as many of its replies as
// there is room for.
std::vector<nlohmann::json> limit_comments_to_budget(std::vector<nlohmann::json> comments, std::int64_t budget);

// The site guard, then scrollInNote by `pixels`; its answer.
nlohmann::json xhs_scroll_in_note(const XhsPageContext& context, std::int64_t pixels, std::stop_token stop);

// The site guard, then the visible comments, hottest first; only objects.
std::vector<nlohmann::json> xhs_read_comments(const XhsPageContext& context, std::int64_t max_comments,
                                              std::stop_token stop);

// Loads the open note's comments in rounds (expand replies, scroll, wait)
// until the budget is reached, the end is seen without growth, three rounds
// bring nothing, or max(timeout, 2 s) passes; then reads and cuts them.
// Only the site guard's failure is an error.
nlohmann::json load_xhs_comments(const XhsPageContext& context, std::int64_t max_comments, double timeout_seconds,
                                 std::stop_token stop);

// ---- opening ----

// Clicks the card of `note_id` (else the card at `index`) with trusted input
// and waits for the overlay, trying once more when it does not open.
nlohmann::json click_xhs_card(const XhsPageContext& context, const std::optional<std::string>& note_id,
                              std::optional<std::uint64_t> index, double wait_seconds, std::stop_token stop);

// Opens a note from its card (retrying twice when the overlay shows another
// note), extracts it and returns {ok, entity, open, perf}; without a note id
// or index it extracts the note that is open.
nlohmann::json open_xhs_note(const XhsPageContext& context, std::optional<std::uint64_t> index,
                             const std::optional<std::string>& note_id, double wait_seconds, NoteReadOptions options,
                             std::stop_token stop);

// Extracts the note that is open now, without clicking.
XhsNote extract_xhs_note_task(const NoteReadOptions& options, const XhsPageContext& context, double wait_seconds,
                              std::stop_token stop);

// The open note's carousel image addresses, text elements only, in page
// order; the page keeps the first `max_images` (12 for 0; a negative count
// leaves out that many from the end).
std::vector<std::string> collect_xhs_carousel_images(const XhsPageContext& context, std::int64_t max_images,
                                                     std::stop_token stop);

}  // namespace norva::sites::xhs
