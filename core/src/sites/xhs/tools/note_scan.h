#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "agent/llm/provider.h"
#include "media/processor/media_processor.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_media_jobs.h"
#include "sites/xhs/tools/scan_records.h"

// The note scan the bulk card tools (search, author_scan) share: notes are
// opened one at a time on the run's page, read with their top comments and
// closed again, while their OCR and transcription run as jobs of the call;
// the jobs are joined, scan.json and the media manifest written at the end.
namespace norva::sites::xhs {

// Every note of a scan is read at this level.
inline constexpr std::string_view kNoteScanLevel = "deep";

// What a scan does with the media of the notes it reads.
struct NoteScanFlags {
  bool ocr = false;
  bool transcribe_audio = false;
  bool download_media = false;
  bool needs_media = false;
  bool defer_video_download = false;
  bool download_inline = false;
};
NoteScanFlags note_scan_flags(const nlohmann::json& input, bool always_download_media, bool always_ocr,
                              const agent::ToolContext& context);

// The integer under `key` when it is one that fits a signed 64-bit number;
// `fallback` for anything else (missing, fractional, other types, too big).
std::int64_t get_i64_or(const nlohmann::json& object, std::string_view key, std::int64_t fallback);

// The comments wanted per note: a non-negative integer as it is, a negative
// one 0, anything else 5.
std::int64_t scan_comments_per_note(const nlohmann::json& input);

// The card's note id, else its link, else "pos:<position>".
std::string card_key(const XhsNoteCard& card);

// The working state of one scan.
struct NoteScanState {
  explicit NoteScanState(OcrProgress reporter) : progress(std::move(reporter)) {}

  std::uint64_t target = 0;
  std::int64_t comments_per_note = 5;
  std::string level{kNoteScanLevel};
  NoteScanFlags flags;
  std::shared_ptr<NoteMediaState> media_state;
  std::optional<media::StageTimingsSnapshot> media_timing_start;
  std::shared_ptr<XhsHistory> history;
  OcrProgress progress;
  std::vector<XhsNoteCard> selected;
  std::set<std::string> seen;
  nlohmann::json notes = nlohmann::json::array();
  std::vector<PendingOcr> pending_ocr;
  std::vector<PendingTranscript> pending_transcripts;
  std::vector<nlohmann::json> scan_records;
  OcrLimit ocr_gate = make_ocr_limit();
  TranscriptionLimit transcription_gate = make_transcription_limit();
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::string stop_reason;
  std::optional<std::string> stop_message;

  std::uint64_t elapsed_ms() const;
};

// Begins a scan: the flags' OCR warm-up, the media state (its error ends the
// call), the timings snapshot, the progress reporter and the clock.
NoteScanState begin_note_scan(const agent::ToolContext& context, const NoteScanFlags& flags,
                              const std::shared_ptr<XhsHistory>& history, const llm::LlmProviderHandle& vision,
                              std::uint64_t target, std::int64_t comments_per_note);

// A started note: its 1-based index, its trimmed title and when it was chosen.
struct StartedNote {
  std::uint64_t index = 0;
  std::optional<std::string> title;
  std::uint64_t chosen_at_ms = 0;
};
// Registers the card's note as an entity of the run and reports the reading
// start.
StartedNote start_scan_note(NoteScanState& state, const agent::ToolContext& context, const XhsNoteCard& card);

struct ScannedNote {
  std::size_t position = 0;  // in state.notes
  std::optional<std::string> block;
  nlohmann::json close;
  std::uint64_t close_ms = 0;
};
// Reads, starts the media jobs of, closes and records one note.
ScannedNote scan_one_note(NoteScanState& state, const XhsPageContext& page, const agent::ToolContext& context,
                          const XhsNoteCard& card, const StartedNote& started);

// What finish_note_scan leaves for the result.
struct FinishedNoteScan {
  std::vector<NoteOcrTiming> ocr_timings;
  nlohmann::json timing_media = nlohmann::json::object();
  // media_manifest_count and _path or _error; empty without needs_media.
  nlohmann::json manifest_fields = nlohmann::json::object();
};
// Joins every job (also after an early stop), writes scan.json and the media
// manifest.
FinishedNoteScan finish_note_scan(NoteScanState& state, const agent::ToolContext& context);

// Waits for the jobs still pending (a scan that ends by cancellation) and
// drops their results.
void join_pending_scan_jobs(NoteScanState& state) noexcept;

// Starts building the on-device OCR engine without waiting for it.
void warm_ocr_engine();
// Replaces the warm-up (tests); an empty function restores it.
void set_note_scan_ocr_warm_up(std::function<void()> warm_up);

}  // namespace norva::sites::xhs
