#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/provider.h"
#include "agent/tools/tool_context.h"
#include "media/processor/media_processor.h"
#include "sites/xhs/page/note_media.h"

// The formats the bulk note tools (get_notes, search, author_scan) share:
// the preparation of their scan options, the per-note scan record, the
// timing file scan.json, and the compact result handed to the model.
namespace norva::sites::xhs {

// The prepared input of a scan tool: "num_notes" 10 when absent and
// `default_num_notes`; "ocr" true with `always_ocr` or a true "ocr"; with a
// true "preview" no "download_media" and no "transcribe_audio"; otherwise
// "download_media" true with `always_download_media`, a true
// "download_media" or a true "transcribe_audio". A null input becomes an
// object once a key is set; any other non-object is returned as it is.
nlohmann::json normalize_scan_options(const nlohmann::json& input, bool default_num_notes, bool always_download_media,
                                      bool always_ocr);
inline nlohmann::json normalize_media_input(const nlohmann::json& input, bool is_search, bool force_download_media,
                                            bool force_ocr) {
  return normalize_scan_options(input, is_search, force_download_media, force_ocr);
}

// The scan record of one note: the note's "scan_perf" (taken out of the
// note) with "idx", "note_id", "cached" (when the note was skipped), "ok"
// (when a boolean), "started_ms", "close_ms" and "total_ms".
nlohmann::json build_note_scan_record(nlohmann::json& note, std::uint64_t idx, std::uint64_t started_ms,
                                      std::uint64_t close_ms, std::uint64_t total_ms);
inline nlohmann::json skipped_note_entry(nlohmann::json& note, std::uint64_t idx, std::uint64_t started_ms,
                                         std::uint64_t close_ms, std::uint64_t total_ms) {
  return build_note_scan_record(note, idx, started_ms, close_ms, total_ms);
}

// The background OCR of one note, in milliseconds since the scan started.
struct NoteOcrTiming {
  std::uint64_t idx = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t finished_ms = 0;
  std::uint64_t predict_ms = 0;
};

// The content of scan.json: {"notes", "ocr" (with OCR timings), "summary"};
// nothing when there are neither records nor OCR timings.
std::optional<nlohmann::json> scan_json(const nlohmann::json& notes, std::uint64_t browse_ms,
                                        const std::vector<NoteOcrTiming>& ocr_timings,
                                        const std::vector<nlohmann::json>& records);
// Writes scan_json into the call's stats folder; failures are dropped.
void write_scan_json(const agent::ToolContext& context, const nlohmann::json& notes, std::uint64_t browse_ms,
                     const std::vector<NoteOcrTiming>& ocr_timings, const std::vector<nlohmann::json>& records);

// Turns a full scan result into the compact one for the model, in place.
void assemble_scan_result(nlohmann::json& result);

// Appends the "ocr_text" (cut to 1200 characters; "" when it is no text) of
// each of the first `count` images.
void push_image_ocr_texts(nlohmann::json& texts, const nlohmann::json& images, std::int64_t count);
// Keep only the keys of the compact entity, of a compact preview card.
void retain_compact_entity_keys(nlohmann::json& entity);
void retain_preview_card_keys(nlohmann::json& card);
// Removes every key that begins with "ocr".
void strip_ocr_keys(nlohmann::json& value);

// A file-name slug: letters, digits and "-" kept, everything else "_", "_"
// trimmed from both ends, at most 48 characters.
std::string note_slug(std::string_view text);

// The settings of the bulk tools' media downloader: the "site_media" folder
// of the output directory, the download and transcription limits, image OCR
// on, transcription left to the tools, and every request and redirect hop
// held to public web addresses.
using MediaDownloadSettings = media::MediaProcessorConfig;
MediaDownloadSettings media_download_settings(const std::filesystem::path& output_dir,
                                              const XhsMediaReach& reach = {});
// The downloader of those settings. Throws Error when the folder cannot be
// made or the client not built.
media::MediaProcessor xhs_media_downloader(const std::filesystem::path& output_dir,
                                           llm::LlmProviderHandle processor = nullptr,
                                           const XhsMediaReach& reach = {});

// An owned copy of an optional text.
inline std::optional<std::string> copy_optional_text(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Points a compact result at its full artifact: adds "artifact" {path,
// note, extra_note_properties} when there is a path and the result is an
// object.
void trim_note_properties(nlohmann::json& result, const std::optional<std::string>& artifact_path,
                          const std::vector<std::string>& properties);

// The nine note properties a compact scan result leaves to its artifact.
const std::vector<std::string>& trimmed_note_properties();

// Writes a scan's full result as a JSON artifact of the run under
// artifacts/`tool_dir`, labelled for the files list with `category`; its path
// in the run, or nothing when it could not be written (the scan's answer
// still stands without it).
std::optional<std::string> write_scan_artifact(const agent::ToolContext& context, const std::string& name,
                                               const nlohmann::json& value, std::string_view tool_dir,
                                               const std::string& label, std::string_view category);

// The page diagnosis nested anywhere in a scan's result, lifted to its top
// level. The object holding it is often a whole note or page result: only its
// diagnosis fields (page_*, *_marker, *_detected) are lifted, so that the
// scan's own "ok", "reason" and "error" (and no note's entity) stay at the top.
void lift_page_diagnosis(nlohmann::json& result);

}  // namespace norva::sites::xhs
