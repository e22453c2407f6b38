#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/llm/provider.h"
#include "agent/tools/tool_context.h"
#include "media/image/image_enrichment.h"
#include "media/image/image_ocr.h"
#include "media/processor/media_processor.h"
#include "sites/web/public_url.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"

// Reading the open note into an XhsNote and working on its media: the read
// options, the per-call media state over the run's site_media folder, and the
// extraction with its enrichment, download, OCR and transcription stages.
namespace norva::sites::xhs {

// The read options of a note read. `level` is the callers' ("card", "lite"
// or "deep"); the extraction does not read it.
struct NoteReadOptions {
  std::string level = "lite";
  std::string poster_url_fallback;
  std::string note_id_fallback;
  std::int64_t settle_ms = 0;
  std::uint64_t max_images = 12;
  bool include_media = false;
  // The download stage; OCR and transcription run only inside it.
  bool download_media = false;
  // In the download stage, a video note's video file too (not only its poster).
  bool download_video_file = false;
  bool ocr = false;
  bool transcribe_audio = false;
  // The extractor may read the carousel for a note without image records.
  bool carousel = true;
};
using NoteExtractOptions = NoteReadOptions;

// The options of read_note and extract_note from their tool input; a key of
// the wrong type counts as absent.
NoteReadOptions note_read_options(const nlohmann::json& input);

// The media operations the extraction calls on the processor's files. Tests
// replace the recognisers of `ocr`.
struct XhsMediaServices {
  media::image::OcrMedia ocr;
};

// The media state of one tool call: the downloader of the run's site_media
// folder with its switches, and the services over it. Copies share the
// downloader's client, timings and model.
struct NoteMediaState {
  media::MediaProcessor processor;
  bool image_ocr = true;
  bool transcribe = false;
  std::optional<std::string> label;
  XhsMediaServices services;
};

// How the media state reaches the media hosts. The application uses the
// system's resolver; tests map the fixture names.
struct XhsMediaReach {
  web::HostResolver resolver;  // empty: web::system_resolver()
  media::MediaTestReach test_reach;
};

// Nothing when neither media nor transcription is needed; else creates
// <run dir>/site_media and a downloader whose every request and redirect hop
// must pass the public-web address policy. Throws Error when the folder
// cannot be made.
std::shared_ptr<NoteMediaState> xhs_site_media_dir(const agent::ToolContext& context,
                                                   llm::LlmProviderHandle vision_model, bool media_needed,
                                                   bool transcription, const XhsMediaReach& reach = {});

// A copy sharing the downloader and the model.
std::shared_ptr<NoteMediaState> clone_note_media_state(const NoteMediaState& state);
// A plain copy of the tool context for a job.
inline agent::ToolContext clone_note_scan_state(const agent::ToolContext& context) { return context; }

// The OCR stage of a read: recognises, one file at a time on the blocking
// pool, a video note's saved poster (unless it has `poster_ocr`) or each
// saved image without `ocr_text`, writing the text or the error into the
// record. Does nothing while the processor's or the state's OCR is off.
void ocr_note_media(const NoteMediaState& state, XhsNote& note, std::stop_token stop);

// The stale-read warning of a note id.
std::string stale_note_warning(std::string_view note_id);

// Reads the open note (noteWithWait) and, as the options ask, enriches,
// downloads, recognises and transcribes its media, adding the stage times
// (`extract_ms`, `enrich_ms`, `download_ms`, `ocr_inline_ms`,
// `transcribe_audio_ms`) to `timing`. Warns in `stale_warning` when the note
// is the one read last. Throws the errors of the page read, the enrichment
// and the carousel read; every other failure is written into its record.
XhsNote enrich_post_images(const XhsPageContext& context, const NoteReadOptions& options, nlohmann::json& timing,
                           double timeout_seconds, std::stop_token stop);

}  // namespace norva::sites::xhs
