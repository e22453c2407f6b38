#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/llm/provider.h"
#include "cdp/page_session.h"
#include "sites/xhs/page.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/xhs_tools.h"

// The note overlay tools of the full Xiaohongshu tool set: open_note,
// close_note, read_note, extract_note, extract_comments and page_state work
// note by note on a results page, where a clicked card opens the note in an
// overlay.
namespace norva::sites::xhs {

// Comments the overlay tools load with a note, and how long they may take.
inline constexpr std::int64_t kTopCommentsBudget = 8;
inline constexpr double kTopCommentsSeconds = 30.0;

// The page context of a page for the overlay tools: every tool on the same
// page shares one last-extracted note slot, so a read that repeats the note
// of the read before is flagged whichever tool made either read.
XhsPageContext xhs_overlay_page_context(const std::shared_ptr<cdp::PageSession>& page);

// Loads the open note's top comments (8, within 30 s) into the entity's
// `top_comments` (an empty list when the loader has none). A failed load
// leaves the entity as it was; only a cancellation escapes.
void load_note_top_comments(const XhsPageContext& context, nlohmann::json& entity, std::stop_token stop);

// The overlay tool inputs, read leniently: a wrong type counts as absent.
std::optional<std::string> overlay_note_id(const nlohmann::json& input);
std::optional<std::uint64_t> overlay_index(const nlohmann::json& input);
double overlay_wait_seconds(const nlohmann::json& input, double fallback);
std::int64_t overlay_max_comments(const nlohmann::json& input);

// Fills the six slots of the overlay tools.
void bind_xhs_overlay_tools();

}  // namespace norva::sites::xhs
