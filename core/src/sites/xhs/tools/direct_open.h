#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/tools/tool_context.h"
#include "sites/xhs/page.h"
#include "sites/xhs/tools/history.h"

// Reading one note by its address: the note id and the access token that a
// search or an author scan returned lead straight to the note's page, with
// no result card to click.
namespace norva::sites::xhs {

// A note's address parts, both trimmed and non-empty.
struct NoteLocator {
  std::string note_id;
  std::string xsec_token;
};

// The media switches of one read.
struct DirectReadSwitches {
  // Images or the video are wanted (downloaded or recognised).
  bool media_needed = false;
  // The extraction downloads the media itself.
  bool inline_download = false;
  // The video is downloaded after the call by a background job.
  bool background_download = false;
  bool ocr = false;
};

// The tab with the call's media state and last-read slot, and the records
// the read goes into.
struct DirectReadEnvironment {
  XhsPageContext page;
  std::shared_ptr<XhsHistory> history;
  agent::ToolContext context;
};

// https://www.xiaohongshu.com/explore/<id>?xsec_token=<token>&xsec_source=pc_search,
// the token form-encoded. Throws Error "note_id must be non-empty ASCII
// letters/digits" or "xsec_token is required".
std::string xhs_direct_note_url(std::string_view note_id, std::string_view xsec_token);

// Opens the note's page, waits for the detail, extracts the note with up to
// `num_comments` top comments and records it (processed notes, history,
// archive). Every outcome is a per-note entry: {source_position, ok, entity,
// error?, open?, block fields?, scan_perf}. Only a cancellation escapes.
nlohmann::json read_xhs_note_direct(const NoteLocator& locator, std::int64_t source_position, std::int64_t num_comments,
                                    const DirectReadSwitches& switches, const DirectReadEnvironment& environment);

}  // namespace norva::sites::xhs
