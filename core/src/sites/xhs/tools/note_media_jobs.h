#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_context.h"
#include "media/audio/transcription.h"
#include "media/image/image_ocr.h"
#include "sites/xhs/page/note_media.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/scan_records.h"
#include "util/sync.h"

// The media work of the bulk note tools after a note was read: on-device
// OCR and audio transcription as jobs that run while further notes are read
// and are joined afterwards, and the background video downloads that
// outlive the call and update the run's note archive when they finish.
namespace norva::sites::xhs {

// Progress codes of the tool progress channel.
inline constexpr std::uint8_t kProgressReading = 1;
inline constexpr std::uint8_t kProgressOcr = 2;
inline constexpr std::uint8_t kProgressItemStarted = 0;
inline constexpr std::uint8_t kProgressItemCompleted = 1;
inline constexpr std::uint8_t kProgressFinished = 2;

// Sends one progress event on the call's channel; never waits.
void send_note_progress(const agent::ToolContext& context, std::uint8_t phase, std::uint8_t status,
                        std::optional<std::uint64_t> index, std::optional<std::string> label, std::uint64_t completed,
                        std::uint64_t total);

// The OCR progress of one call: the call's channel, the count of notes whose
// OCR is done (shared with every job) and the number of notes.
struct OcrProgress {
  agent::ToolContext context;
  std::shared_ptr<std::atomic<std::uint64_t>> completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t total = 0;
};

// One OCR slot and two transcription permits per call.
inline constexpr std::ptrdiff_t kNoteOcrSlots = 1;
using OcrLimit = std::shared_ptr<std::counting_semaphore<>>;
using TranscriptionLimit = std::shared_ptr<Semaphore>;
inline OcrLimit make_ocr_limit() { return std::make_shared<std::counting_semaphore<>>(kNoteOcrSlots); }
inline TranscriptionLimit make_transcription_limit() {
  return std::make_shared<Semaphore>(media::kBackgroundTranscriptionPermits);
}

struct PendingOcr {
  std::size_t position = 0;
  std::future<media::image::NoteOcrTaskOutput> job;
};
struct PendingTranscript {
  std::size_t position = 0;
  std::future<media::BackgroundTranscription> job;
};

// Starts the OCR of an entry read in full (`ok` true) whose downloaded
// images or poster (without `poster_ocr`) await recognition; nothing when
// there is nothing to recognise or no media state. `index` is 1-based.
std::optional<std::future<media::image::NoteOcrTaskOutput>> ocr_note_media(
    const std::shared_ptr<NoteMediaState>& state, const OcrLimit& limit, const nlohmann::json& entry,
    std::chrono::steady_clock::time_point started, const OcrProgress& progress, std::uint64_t index, std::string label);

// The OCR join: awaits the jobs in start order, merges images, image_count
// and video into the entries (an array), records the read notes in the
// history. A job that failed leaves its entry alone.
std::vector<NoteOcrTiming> enrich_note_entity(std::vector<PendingOcr> jobs, nlohmann::json& entries,
                                              const std::shared_ptr<XhsHistory>& history, std::string_view level,
                                              bool include_media);

// Starts the transcription of an entry's downloaded video that has no
// transcript yet; nothing otherwise. `stop` (the call's) ends the job, which
// the join then skips.
std::optional<std::future<media::BackgroundTranscription>> attach_transcript(
    const std::shared_ptr<NoteMediaState>& state, const TranscriptionLimit& limit, const nlohmann::json& entry,
    std::chrono::steady_clock::time_point started, std::stop_token stop);

// The transcription join: awaits the jobs in start order, copies transcript,
// transcript_error and transcript_ms into the entries' videos, records the
// notes in the history and the run's archive, and writes the transcription
// times into the first timing record of each note.
void transcribe_note_video(std::vector<PendingTranscript> jobs, nlohmann::json& entries,
                           std::vector<nlohmann::json>& records, const std::shared_ptr<XhsHistory>& history,
                           std::string_view level, bool include_media, const agent::ToolContext& context);

// Starts the background downloads of the entries' video notes whose video
// is not on disk: reuses a file the history knows, else claims the note for
// this run generation and, only with a new claim, marks it "loading" and
// starts the download. Does nothing without a media state or when the run
// is no longer current.
void attach_note_media(nlohmann::json& entries, const std::shared_ptr<NoteMediaState>& state,
                       const std::shared_ptr<XhsHistory>& history, const agent::ToolContext& context,
                       std::string_view level, bool include_media);

// What one background video download needs.
struct BackgroundVideoJob {
  agent::ToolContext context;
  std::uint64_t generation = 0;
  std::string run_key;
  std::string note_id;
  std::string title;
  std::string url;
  nlohmann::json entity;
  nlohmann::json video;
  std::shared_ptr<NoteMediaState> state;
  std::shared_ptr<XhsHistory> history;
  std::string level;
  bool include_media = false;
};

// Starts the download on a thread of background_work_threads(), which stops
// and joins it at shutdown: it waits for the process's one download permit,
// downloads the video and settles the note's archive record (file, "failed"
// or, once the run is overtaken or stopped, no status).
void background_video_download(BackgroundVideoJob job);
// The same on the calling thread (tests).
void run_background_video_download(BackgroundVideoJob job, std::stop_token stop);

// Points the archived note's first video item at `path` (inserting one when
// it has none) and marks the note saved; true when notes.json was rewritten.
bool archive_downloaded_video(const agent::ToolContext& context, const std::string& note_id, const std::string& path);

// Tells the notes watchers that the note of the context's run changed.
void notify_notes_updated(const agent::ToolContext& context, const std::string& note_id);

// Writes stats/ocr.json for the recognised result-card covers; nothing for 0.
void write_ocr_json(const agent::ToolContext& context, std::uint64_t covers, std::chrono::nanoseconds predict,
                    std::chrono::nanoseconds wall);

}  // namespace norva::sites::xhs
