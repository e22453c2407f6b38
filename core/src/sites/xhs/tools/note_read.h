#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"
#include "sites/xhs/tools/history.h"

// The note read step: reads one note that a search or an author scan found
// as a card, unless the read history already covers the request, and records
// what it read in the run's processed-note registry, the read history and
// the run's note archive.
namespace norva::sites::xhs {

// What a scan hands the step for one card.
struct NoteReadRequest {
  // The page showing the grid, with the call's media state.
  XhsPageContext page;
  std::shared_ptr<XhsHistory> history;
  agent::ToolContext context;
  XhsNoteCard card;
  std::string level = "deep";
  // Top comments wanted; 0 or less loads none.
  std::int64_t comment_limit = 0;
  bool include_media = false;
  // The note's images are to be downloaded or recognised.
  bool media_wanted = false;
  // The note's media files must exist locally (download or transcription).
  bool downloads_required = false;
  // downloads_required and not background_download.
  bool download_now = false;
  // The video is downloaded later by a background task.
  bool background_download = false;
  bool ocr = false;
  bool transcribe_audio = false;
};

// The per-note entry of the card: {source_position, ok, entity, error?,
// open?, block fields?, scan_perf}, or the skipped entry when the history
// covers the request or the card has no note id (reason "note_id_missing":
// nothing is opened or recorded). Never fails; only a cancellation of the
// call escapes.
nlohmann::json read_note_with_comments(const NoteReadRequest& request);

// {source_position, skipped: {reason, level, analysis_count, first_seen_at,
// last_seen_at}, entity} for a note the history covers; the entity is the
// history's, else the card's. Stores the note's archive record.
nlohmann::json skipped_card_entry(const XhsNoteCard& card, std::string_view reason, const XhsHistory& history,
                                  const agent::ToolContext& context, std::string_view level);

// Gives an object entity without a note id the first id found in the card's
// id, the entity's `url`, its `link`, and the card's link.
void fill_entity_note_id(nlohmann::json& entity, const XhsNoteCard& card);
// Fills the entity's blank title, author, author_id, author_url, likes and
// type from the card.
void fill_entity_from_card(nlohmann::json& entity, const XhsNoteCard& card);

// The note id of a note link: the piece after "explore", "search_result" or
// "discovery" ("discovery/item/<id>" gives the piece after "item"); nothing
// when there is none.
std::optional<std::string> xhs_note_id_from_link(std::string_view link);

// The registry's ranks: "deep" 2, "lite" 1 (ASCII case ignored, nothing
// trimmed), anything else 0.
int processed_level_rank(std::string_view level);

// Whether the context's registry holds the note at `level` or deeper (and,
// when `require_flag`, with its flag set).
bool note_processed(const agent::ToolContext& context, std::string_view note_id, std::string_view level,
                    bool require_flag);
// Records the note at `level`: a deeper level replaces the stored one, the
// same level adds the flag, a shallower one changes nothing.
void mark_note_processed(const agent::ToolContext& context, std::string_view note_id, std::string_view level,
                         bool flag);

}  // namespace norva::sites::xhs
