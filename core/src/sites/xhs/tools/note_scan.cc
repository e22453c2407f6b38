#include "sites/xhs/tools/note_scan.h"

#include <limits>
#include <mutex>
#include <utility>

#include "media/background/background.h"
#include "media/ocr/ocr_engine.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/page/media_manifest.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/tools/note_read.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using ScanClock = std::chrono::steady_clock;

constexpr double kScanCloseWaitSeconds = 0.6;
constexpr std::int64_t kScanDefaultComments = 5;

std::uint64_t scan_ms_between(ScanClock::time_point from, ScanClock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct ScanWarmUp {
  std::mutex mutex;
  std::function<void()> replacement;  // guarded by mutex
};
ScanWarmUp& scan_warm_up() {
  static ScanWarmUp warm_up;
  return warm_up;
}

}  // namespace

NoteScanFlags note_scan_flags(const json& input, bool always_download_media, bool always_ocr,
                              const agent::ToolContext& context) {
  NoteScanFlags flags;
  flags.ocr = always_ocr || kit::flag(input, "ocr");
  flags.transcribe_audio = kit::flag(input, "transcribe_audio");
  flags.download_media = always_download_media || kit::flag(input, "download_media") || flags.transcribe_audio;
  flags.needs_media = flags.download_media || flags.ocr;
  flags.defer_video_download = always_download_media && context.notes_generation().has_value() &&
                               flags.download_media && !flags.transcribe_audio;
  flags.download_inline = flags.download_media && !flags.defer_video_download;
  return flags;
}

std::int64_t get_i64_or(const json& object, std::string_view key, std::int64_t fallback) {
  return kit::integer(object, key).value_or(fallback);
}

std::int64_t scan_comments_per_note(const json& input) {
  const std::int64_t value = get_i64_or(input, "num_comments", kScanDefaultComments);
  return value < 0 ? 0 : value;
}

std::string card_key(const XhsNoteCard& card) {
  if (!card.note_id.empty()) return card.note_id;
  if (!card.link.empty()) return card.link;
  return "pos:" + std::to_string(card.position);
}

std::uint64_t NoteScanState::elapsed_ms() const { return scan_ms_between(started_at, ScanClock::now()); }

void join_pending_scan_jobs(NoteScanState& state) noexcept {
  for (PendingOcr& job : state.pending_ocr) {
    if (job.job.valid()) job.job.wait();
  }
  for (PendingTranscript& job : state.pending_transcripts) {
    if (job.job.valid()) job.job.wait();
  }
  state.pending_ocr.clear();
  state.pending_transcripts.clear();
}

void warm_ocr_engine() {
  std::function<void()> work;
  {
    std::lock_guard lock(scan_warm_up().mutex);
    work = scan_warm_up().replacement;
  }
  if (!work) work = [] { runtime::warm_up_ocr_engine(); };
  (void)media::media_blocking_pool().submit(std::move(work));
}

void set_note_scan_ocr_warm_up(std::function<void()> warm_up) {
  std::lock_guard lock(scan_warm_up().mutex);
  scan_warm_up().replacement = std::move(warm_up);
}

NoteScanState begin_note_scan(const agent::ToolContext& context, const NoteScanFlags& flags,
                              const std::shared_ptr<XhsHistory>& history, const llm::LlmProviderHandle& vision,
                              std::uint64_t target, std::int64_t comments_per_note) {
  if (flags.ocr) warm_ocr_engine();
  NoteScanState state(OcrProgress{context, std::make_shared<std::atomic<std::uint64_t>>(0), target});
  state.flags = flags;
  state.target = target;
  state.comments_per_note = comments_per_note;
  state.media_state = xhs_site_media_dir(context, vision, flags.needs_media, flags.transcribe_audio);
  if (state.media_state) state.media_timing_start = media::stage_timings_snapshot(&state.media_state->processor);
  state.history = history;
  state.started_at = ScanClock::now();
  return state;
}

StartedNote start_scan_note(NoteScanState& state, const agent::ToolContext& context, const XhsNoteCard& card) {
  if (!card.note_id.empty()) context.record_entity({card.note_id});
  StartedNote started;
  started.index = state.notes.size() + 1;
  const std::string_view title = unicode::trim_white_space(card.title);
  if (!title.empty()) started.title = std::string(title);
  send_note_progress(context, kProgressReading, kProgressItemStarted, started.index, started.title,
                     started.index - 1, state.target);
  started.chosen_at_ms = state.elapsed_ms();
  return started;
}

ScannedNote scan_one_note(NoteScanState& state, const XhsPageContext& page, const agent::ToolContext& context,
                          const XhsNoteCard& card, const StartedNote& started) {
  NoteReadRequest request{.page = page, .history = state.history, .context = context, .card = card};
  if (state.media_state) request.page.media = clone_note_media_state(*state.media_state);
  request.level = state.level;
  request.comment_limit = state.comments_per_note;
  request.include_media = false;
  request.media_wanted = state.flags.needs_media;
  request.downloads_required = state.flags.download_media;
  request.download_now = state.flags.download_inline;
  request.background_download = state.flags.defer_video_download;
  request.ocr = state.flags.ocr;
  request.transcribe_audio = state.flags.transcribe_audio;
  json note = read_note_with_comments(request);

  ScannedNote scanned;
  scanned.block = block_reason(note);
  scanned.position = state.notes.size();
  const std::string title = started.title.value_or("");
  if (state.flags.ocr) {
    if (auto job = ocr_note_media(state.media_state, state.ocr_gate, note, state.started_at, state.progress,
                                  started.index, title)) {
      state.pending_ocr.push_back(PendingOcr{scanned.position, std::move(*job)});
    } else {
      send_note_progress(context, kProgressOcr, kProgressItemCompleted, started.index, started.title,
                         state.progress.completed->fetch_add(1) + 1, state.target);
    }
  }
  if (state.flags.transcribe_audio) {
    if (auto job = attach_transcript(state.media_state, state.transcription_gate, note, state.started_at,
                                     context.stop_token())) {
      state.pending_transcripts.push_back(PendingTranscript{scanned.position, std::move(*job)});
    }
  }

  const auto close_started = ScanClock::now();
  try {
    scanned.close = close_xhs_note(page, kScanCloseWaitSeconds, context.stop_token());
  } catch (const Cancelled&) {
    state.notes.push_back(std::move(note));
    throw;
  } catch (const Error& e) {
    scanned.close = json{{"ok", false}, {"strategy", "close_error"}, {"error", e.what()}};
  }
  scanned.close_ms = scan_ms_between(close_started, ScanClock::now());
  send_note_progress(context, kProgressReading, kProgressItemCompleted, started.index, started.title, started.index,
                     state.target);
  const std::uint64_t now_ms = state.elapsed_ms();
  const std::uint64_t total_ms = now_ms > started.chosen_at_ms ? now_ms - started.chosen_at_ms : 0;
  state.scan_records.push_back(
      build_note_scan_record(note, scanned.position, started.chosen_at_ms, scanned.close_ms, total_ms));
  state.notes.push_back(std::move(note));
  return scanned;
}

FinishedNoteScan finish_note_scan(NoteScanState& state, const agent::ToolContext& context) {
  const std::uint64_t count = state.notes.size();
  send_note_progress(context, kProgressReading, kProgressFinished, std::nullopt, std::nullopt, count, count);
  const std::uint64_t browse_ms = state.elapsed_ms();
  FinishedNoteScan finished;
  finished.ocr_timings =
      enrich_note_entity(std::move(state.pending_ocr), state.notes, state.history, state.level, false);
  state.pending_ocr.clear();
  transcribe_note_video(std::move(state.pending_transcripts), state.notes, state.scan_records, state.history,
                        state.level, false, context);
  state.pending_transcripts.clear();
  if (state.flags.defer_video_download) {
    attach_note_media(state.notes, state.media_state, state.history, context, state.level, false);
  }
  write_scan_json(context, state.notes, browse_ms, finished.ocr_timings, state.scan_records);
  if (state.flags.ocr) {
    send_note_progress(context, kProgressOcr, kProgressFinished, std::nullopt, std::nullopt, count, count);
  }
  if (state.media_state && state.media_state->processor.timings && state.media_timing_start) {
    finished.timing_media =
        media::StageTimings::to_json(*state.media_timing_start, state.media_state->processor.timings->snapshot());
    strip_ocr_keys(finished.timing_media);
  }
  if (state.flags.needs_media) {
    std::vector<json> manifest;
    for (const json& note : state.notes) build_media_manifest(note, context.output_dir(), manifest);
    finished.manifest_fields["media_manifest_count"] = manifest.size();
    try {
      finished.manifest_fields["media_manifest_path"] = write_media_manifest(context, json(manifest));
    } catch (const Error& e) {
      finished.manifest_fields["media_manifest_error"] = e.what();
    }
  }
  return finished;
}

}  // namespace norva::sites::xhs
