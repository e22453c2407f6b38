#include "sites/xhs/tools/scan_records.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include "agent/tools/tool_output_fit.h"
#include "media/ocr/ocr_engine.h"
#include "sites/kit/page_reply.h"
#include "sites/web/public_url.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_archive.h"
#include "sites/xhs/tools/note_stats.h"
#include "util/config.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

constexpr std::size_t kScanOcrTextChars = 1200;
constexpr std::size_t kScanTranscriptChars = 6000;
constexpr std::size_t kScanSlugChars = 48;

constexpr std::array<std::string_view, 16> kCompactEntityKeys = {
    "audio_transcript", "author", "author_id", "comments_count", "content",   "date",  "date_edited",  "edited",
    "favorites",        "likes",  "note_id",   "ocr_text",       "published", "title", "top_comments", "url"};
constexpr std::array<std::string_view, 8> kPreviewCardKeys = {"author",   "author_id", "likes", "note_id",
                                                              "ocr_text", "title",     "type",  "url"};
constexpr std::array<std::string_view, 8> kScanStageKeys = {"open_ms",     "extract_ms",    "enrich_ms",
                                                            "download_ms", "ocr_inline_ms", "transcribe_audio_ms",
                                                            "comments_ms", "close_ms"};

std::uint64_t scan_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <std::size_t N>
void scan_retain_keys(json& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

// Sets a key, turning a null into an object first; false for other values.
bool scan_set_option(json& value, std::string_view key, json option) {
  if (value.is_null()) value = json::object();
  if (!value.is_object()) return false;
  value[std::string(key)] = std::move(option);
  return true;
}

json scan_compact_comments(const json& comments) {
  json compact = json::array();
  for (const json& comment : comments) {
    if (auto brief = compact_top_comment(comment)) compact.push_back(std::move(*brief));
  }
  return compact;
}

}  // namespace

json normalize_scan_options(const json& input, bool default_num_notes, bool always_download_media, bool always_ocr) {
  json prepared = input;
  const bool preview = prepared.is_object() && kit::flag(prepared, "preview");
  if (default_num_notes && !(prepared.is_object() && prepared.contains("num_notes"))) {
    scan_set_option(prepared, "num_notes", 10);
  }
  if (always_ocr || (prepared.is_object() && kit::flag(prepared, "ocr"))) scan_set_option(prepared, "ocr", true);
  if (preview) {
    prepared.erase("download_media");
    prepared.erase("transcribe_audio");
  } else if (always_download_media || (prepared.is_object() && (kit::flag(prepared, "download_media") ||
                                                                kit::flag(prepared, "transcribe_audio")))) {
    scan_set_option(prepared, "download_media", true);
  }
  return prepared;
}

json build_note_scan_record(json& note, std::uint64_t idx, std::uint64_t started_ms, std::uint64_t close_ms,
                            std::uint64_t total_ms) {
  json record = json::object();
  if (note.is_object()) {
    if (const auto perf = note.find("scan_perf"); perf != note.end()) {
      if (perf->is_object()) record = std::move(*perf);
      note.erase(perf);
    }
  }
  std::string note_id;
  if (note.is_object()) {
    const auto entity = note.find("entity");
    if (entity != note.end() && entity->is_object()) {
      const auto id = entity->find("note_id");
      if (id != entity->end() && id->is_string()) note_id = id->get<std::string>();
    }
  }
  record["idx"] = idx;
  record["note_id"] = std::move(note_id);
  if (note.is_object() && note.contains("skipped")) record["cached"] = true;
  if (note.is_object()) {
    if (const auto ok = note.find("ok"); ok != note.end() && ok->is_boolean()) record["ok"] = ok->get<bool>();
  }
  record["started_ms"] = started_ms;
  record["close_ms"] = close_ms;
  record["total_ms"] = total_ms;
  return record;
}

std::optional<json> scan_json(const json& notes, std::uint64_t browse_ms, const std::vector<NoteOcrTiming>& ocr_timings,
                              const std::vector<json>& records) {
  if (ocr_timings.empty() && records.empty()) return std::nullopt;
  std::unordered_map<std::uint64_t, const NoteOcrTiming*> ocr_by_idx;
  for (const NoteOcrTiming& timing : ocr_timings) ocr_by_idx[timing.idx] = &timing;

  json entries = json::array();
  std::uint64_t cached = 0;
  std::uint64_t retries = 0;
  std::uint64_t images_total = 0;
  std::uint64_t notes_total_ms = 0;
  std::uint64_t predict_total = 0;
  std::map<std::string_view, std::uint64_t> stage_sums;
  for (const json& record : records) {
    if (!record.is_object()) continue;
    const std::uint64_t idx = kit::unsigned_count(record, "idx").value_or(0);
    if (kit::flag(record, "cached")) ++cached;
    if (const auto strategy = record.find("open_strategy"); strategy != record.end() && strategy->is_string()) {
      const std::string& text = strategy->get_ref<const std::string&>();
      if (text.size() >= 5 && text.starts_with("retry")) ++retries;
    }
    notes_total_ms += kit::unsigned_count(record, "total_ms").value_or(0);
    for (std::string_view key : kScanStageKeys) {
      if (const auto value = kit::unsigned_count(record, key)) stage_sums[key] += *value;
    }
    json entry = record;
    std::uint64_t images = 0;
    if (notes.is_array() && idx < notes.size()) {
      const json& note = notes[idx];
      const auto entity = note.is_object() ? note.find("entity") : note.end();
      if (note.is_object() && entity != note.end() && entity->is_object()) {
        const auto list = entity->find("images");
        if (list != entity->end() && list->is_array()) images = list->size();
      }
    }
    entry["images"] = images;
    images_total += images;
    if (const auto found = ocr_by_idx.find(idx); found != ocr_by_idx.end()) {
      const NoteOcrTiming& timing = *found->second;
      entry["predict_ms"] = timing.predict_ms;
      entry["ocr_started_ms"] = timing.started_ms;
      entry["ocr_finished_ms"] = timing.finished_ms;
      entry["ocr_wall_ms"] = scan_minus(timing.finished_ms, timing.started_ms);
      predict_total += timing.predict_ms;
    }
    entries.push_back(std::move(entry));
  }

  std::uint64_t latest_finish = 0;
  std::uint64_t earliest_start = 0;
  if (!ocr_timings.empty()) {
    earliest_start = ocr_timings.front().started_ms;
    for (const NoteOcrTiming& timing : ocr_timings) {
      earliest_start = std::min(earliest_start, timing.started_ms);
      latest_finish = std::max(latest_finish, timing.finished_ms);
    }
  }
  std::uint64_t latest_transcribe = 0;
  for (const json& record : records) {
    if (!record.is_object()) continue;
    latest_transcribe = std::max(latest_transcribe, kit::unsigned_count(record, "transcribe_finished_ms").value_or(0));
  }

  json summary{{"notes", records.size()},
               {"notes_cached", cached},
               {"open_retries", retries},
               {"images", images_total},
               {"notes_total_ms", notes_total_ms},
               {"browse_loop_ms", browse_ms},
               {"scan_total_ms", std::max({browse_ms, latest_finish, latest_transcribe})}};
  for (const auto& [key, sum] : stage_sums) {
    summary[std::string(key.substr(0, key.size() - 3)) + "_total_ms"] = sum;
  }
  if (!ocr_timings.empty()) {
    summary["ocr_predict_total_ms"] = predict_total;
    summary["ocr_wall_ms"] = scan_minus(latest_finish, earliest_start);
    summary["ocr_overhang_ms"] = scan_minus(latest_finish, browse_ms);
  }
  if (latest_transcribe > 0) summary["transcribe_overhang_ms"] = scan_minus(latest_transcribe, browse_ms);

  json file{{"notes", std::move(entries)}, {"summary", std::move(summary)}};
  if (!ocr_timings.empty()) file["ocr"] = runtime::ocr_engine_info();
  return file;
}

void write_scan_json(const agent::ToolContext& context, const json& notes, std::uint64_t browse_ms,
                     const std::vector<NoteOcrTiming>& ocr_timings, const std::vector<json>& records) {
  if (auto file = scan_json(notes, browse_ms, ocr_timings, records)) xhs_note_stats(context, "scan.json", *file);
}

void push_image_ocr_texts(json& texts, const json& images, std::int64_t count) {
  if (!images.is_array() || count <= 0) return;
  const auto limit = std::min<std::size_t>(static_cast<std::size_t>(count), images.size());
  for (std::size_t at = 0; at < limit; ++at) {
    const json& image = images[at];
    const auto text = image.is_object() ? image.find("ocr_text") : image.end();
    texts.push_back(image.is_object() && text != image.end() && text->is_string()
                        ? agent::truncate_chars(text->get_ref<const std::string&>(), kScanOcrTextChars)
                        : std::string());
  }
}

void retain_compact_entity_keys(json& entity) { scan_retain_keys(entity, kCompactEntityKeys); }
void retain_preview_card_keys(json& card) { scan_retain_keys(card, kPreviewCardKeys); }

void strip_ocr_keys(json& value) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it.key().starts_with("ocr")) {
      it = value.erase(it);
    } else {
      ++it;
    }
  }
}

void assemble_scan_result(json& result) {
  if (!result.is_object()) return;
  for (const char* key : {"search", "sampling", "timing", "filters"}) result.erase(key);
  if (kit::flag(result, "ok")) result.erase("ok");
  const auto notes = result.find("notes");
  if (notes != result.end() && notes->is_array() && !notes->empty()) {
    if (const auto profile = result.find("profile"); profile != result.end() && profile->is_object()) {
      profile->erase("note_cards");
    }
  }
  if (notes == result.end() || !notes->is_array()) return;
  for (json& note : *notes) {
    if (!note.is_object()) continue;
    for (const char* key : {"source_position", "ok", "skipped", "error", "open"}) note.erase(key);
    const auto found = note.find("entity");
    if (found == note.end()) continue;
    json& entity = *found;
    if (!entity.is_object()) continue;

    json texts = json::array();
    const auto video = entity.find("video");
    if (video != entity.end() && video->is_object()) {
      const auto poster = video->find("poster_ocr");
      if (poster != video->end() && poster->is_string()) {
        texts.push_back(agent::truncate_chars(poster->get_ref<const std::string&>(), kScanOcrTextChars));
      }
    }
    if (const auto images = entity.find("images"); images != entity.end() && images->is_array()) {
      push_image_ocr_texts(texts, *images, 2 - static_cast<std::int64_t>(texts.size()));
    }
    const bool any_text = std::any_of(texts.begin(), texts.end(),
                                      [](const json& text) { return !text.get_ref<const std::string&>().empty(); });
    if (any_text) entity["ocr_text"] = std::move(texts);

    if (video != entity.end() && video->is_object()) {
      const auto transcript = video->find("transcript");
      if (transcript != video->end() && transcript->is_string()) {
        const std::string_view trimmed = unicode::trim_white_space(transcript->get_ref<const std::string&>());
        if (!trimmed.empty()) entity["audio_transcript"] = agent::truncate_chars(trimmed, kScanTranscriptChars);
      }
    }
    if (const auto comments = entity.find("top_comments"); comments != entity.end() && comments->is_array()) {
      *comments = scan_compact_comments(*comments);
    }
    retain_compact_entity_keys(entity);
  }
}

std::string note_slug(std::string_view text) {
  const std::string sanitized = sanitize_name(text);
  const std::size_t first = sanitized.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = sanitized.find_last_not_of('_');
  const std::string_view trimmed = std::string_view(sanitized).substr(first, last - first + 1);
  return std::string(unicode::truncate_chars(trimmed, kScanSlugChars));
}

void trim_note_properties(json& result, const std::optional<std::string>& artifact_path,
                          const std::vector<std::string>& properties) {
  if (!result.is_object() || !artifact_path) return;
  result["artifact"] = json{{"path", *artifact_path},
                            {"note", "Full untrimmed results. Look up a note by note_id for the fields trimmed below."},
                            {"extra_note_properties", properties}};
}

MediaDownloadSettings media_download_settings(const std::filesystem::path& output_dir, const XhsMediaReach& reach) {
  MediaDownloadSettings settings;
  settings.media_dir = output_dir / "site_media";
  settings.download_timeout_secs = 25;
  settings.asr_timeout_secs = 1800;
  settings.max_audio_secs = 1200;
  settings.extra_count = 3;
  settings.ocr = true;
  settings.vision = true;
  settings.transcribe = false;
  // Card covers are page-chosen addresses fetched outside the browser.
  settings.hop_check = web::public_url_hop_check(reach.resolver ? reach.resolver : web::system_resolver());
  settings.test_reach = reach.test_reach;
  return settings;
}

media::MediaProcessor xhs_media_downloader(const std::filesystem::path& output_dir, llm::LlmProviderHandle processor,
                                           const XhsMediaReach& reach) {
  return media::media_download_client(media_download_settings(output_dir, reach), std::move(processor));
}

void lift_page_diagnosis(nlohmann::json& result) {
  auto diagnosis = kit::page_ocr_text_fields(result);
  if (!diagnosis || !diagnosis->is_object()) return;
  nlohmann::json fields = nlohmann::json::object();
  for (auto it = diagnosis->begin(); it != diagnosis->end(); ++it) {
    const std::string& key = it.key();
    if (key.starts_with("page_") || key.ends_with("_marker") || key.ends_with("_detected")) fields[key] = *it;
  }
  kit::page_error_fields(result, std::move(fields));
  kit::apply_block_markers(result);
}

const std::vector<std::string>& trimmed_note_properties() {
  static const std::vector<std::string> properties = {
      "hashtags",
      "images (index, url, ocr_text, ocr_ms)",
      "image_count",
      "video",
      "type",
      "author_url",
      "location",
      "content_source",
      "top_comments (full objects: text, author, likes, time, sub_comments[])"};
  return properties;
}

std::optional<std::string> write_scan_artifact(const agent::ToolContext& context, const std::string& name,
                                               const nlohmann::json& value, std::string_view tool_dir,
                                               const std::string& label, std::string_view category) {
  try {
    const std::string shown = context.write_json_artifact(name, value, "artifacts", tool_dir, "json", label,
                                                          nlohmann::json{{"site", "xhs"}, {"category", category}});
    return (context.run_dir() / shown).string();
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace norva::sites::xhs
