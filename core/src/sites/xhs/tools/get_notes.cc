#include "sites/xhs/tools/get_notes.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "agent/runs/record_json.h"
#include "agent/tools/tool_result.h"
#include "media/background/background.h"
#include "media/ocr/ocr_engine.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/page/media_manifest.h"
#include "sites/xhs/page/note_media.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_media_jobs.h"
#include "sites/xhs/tools/scan_records.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGetNotesLevel = "deep";
constexpr std::int64_t kGetNotesDefaultComments = 8;

std::uint64_t get_notes_ms_since(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A locator member: trimmed and non-empty, else the element's message.
std::string get_notes_locator_text(const json& element, std::string_view key, std::size_t position) {
  const auto it = element.is_object() ? element.find(key) : element.end();
  if (it != element.end() && it->is_string()) {
    const std::string_view text = unicode::trim_white_space(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  throw Error(fmt::format("notes[{}].{} is required", position, key));
}

json get_notes_schema() {
  const json locator{{"type", "object"},
                     {"properties", {{"note_id", {{"type", "string"}}}, {"xsec_token", {{"type", "string"}}}}},
                     {"required", {"note_id", "xsec_token"}},
                     {"additionalProperties", false}};
  return json{
      {"type", "object"},
      {"properties",
       {{"notes",
         {{"type", "array"},
          {"minItems", 1},
          {"maxItems", kMaxNoteLocators},
          {"items", locator},
          {"description", "Note locators previously returned by search or author_scan."}}},
        {"num_comments",
         {{"type", "integer"},
          {"minimum", 0},
          {"default", kGetNotesDefaultComments},
          {"description", "Comments to load per note; replies count toward the total. 0 skips comments."}}},
        {"download_media",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Download note images/videos into the run dir and include local paths."}}},
        {"ocr",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Run local OCR on every carousel image, or a video note's cover."}}},
        {"transcribe_audio",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "For video notes, download the video and transcribe audio. The cloud transcription service is used when "
           "the user is signed in to the cloud account with the hosted model provider selected; otherwise the "
           "on-device speech recogniser transcribes it."}}}}},
      {"required", {"notes"}},
      {"additionalProperties", false}};
}

struct GetNotesWarmUp {
  std::mutex mutex;
  std::function<void()> replacement;  // guarded by mutex
};
GetNotesWarmUp& get_notes_warm_up() {
  static GetNotesWarmUp warm_up;
  return warm_up;
}

// Builds the OCR engine on the blocking pool; nobody waits for it.
void start_ocr_warm_up() {
  std::function<void()> work;
  {
    std::lock_guard lock(get_notes_warm_up().mutex);
    work = get_notes_warm_up().replacement;
  }
  if (!work) work = [] { runtime::warm_up_ocr_engine(); };
  (void)media::media_blocking_pool().submit(std::move(work));
}

// The result of a call that ends at the login check.
agent::ToolResult get_notes_early_result(json result, const cdp::PageSession& page) {
  hosted_login_guidance(page, result);
  return agent::tool_result_json(result);
}

}  // namespace

std::vector<NoteLocator> parse_note_locators(const json& input) {
  const auto notes = input.is_object() ? input.find("notes") : input.end();
  if (notes == input.end() || !notes->is_array()) throw Error("notes must be an array");
  if (notes->empty()) throw Error("notes must contain at least one item");
  if (notes->size() > kMaxNoteLocators) {
    throw Error(fmt::format("notes accepts at most {} items per call", kMaxNoteLocators));
  }
  std::vector<NoteLocator> locators;
  for (std::size_t position = 0; position < notes->size(); ++position) {
    const json& element = (*notes)[position];
    NoteLocator locator;
    locator.note_id = get_notes_locator_text(element, "note_id", position);
    locator.xsec_token = get_notes_locator_text(element, "xsec_token", position);
    locators.push_back(std::move(locator));
  }
  return locators;
}

GetNotesOptions get_notes_options(const json& input, bool force_download_media, bool force_ocr,
                                  const agent::ToolContext& context) {
  GetNotesOptions options;
  if (const auto it = input.is_object() ? input.find("num_comments") : input.end(); it != input.end()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        options.num_comments = static_cast<std::int64_t>(value);
      }
    } else if (it->is_number_integer()) {
      options.num_comments = std::max<std::int64_t>(it->get<std::int64_t>(), 0);
    }
  }
  options.ocr = force_ocr || kit::boolean(input, "ocr").value_or(false);
  options.transcribe_audio = kit::boolean(input, "transcribe_audio").value_or(false);
  options.download_media =
      force_download_media || kit::boolean(input, "download_media").value_or(false) || options.transcribe_audio;
  options.media_needed = options.download_media || options.ocr;
  options.background_download = force_download_media && context.notes_generation().has_value() &&
                                options.download_media && !options.transcribe_audio;
  return options;
}

std::string GetNotesTool::description() const {
  return "Read one or more Xiaohongshu notes directly from note_id + xsec_token pairs. Use tokens returned by "
         "search or author_scan when you need to revisit specific notes without repeating the search/profile click "
         "flow. Opens one full-screen detail route per item and returns body + top comments; latency scales with "
         "the number of notes.";
}

json GetNotesTool::input_schema() const { return get_notes_schema(); }

std::optional<json> GetNotesTool::prepare_input(const json& input) const {
  return normalize_scan_options(input, false, state_.force_download_media, state_.force_ocr);
}

agent::ToolResult GetNotesTool::call(json input, const agent::ToolContext& context) {
  const std::vector<NoteLocator> locators = parse_note_locators(input);
  const GetNotesOptions options = get_notes_options(input, state_.force_download_media, state_.force_ocr, context);
  const std::stop_token stop = context.stop_token();
  if (!state_.page) throw Error("get_notes needs the run's browser page");
  XhsPageContext page;
  page.page = state_.page;

  try {
    if (xhs_login_state(page, true, stop)) {
      return get_notes_early_result(json{{"ok", false}, {"notes", json::array()}, {"reason", "login_required"}},
                                    *state_.page);
    }
  } catch (const Error& e) {
    json result{{"ok", false}, {"notes", json::array()}, {"reason", "page_access_failed"}, {"error", e.what()}};
    detect_xhs_block(page, result, stop);
    return agent::tool_result_json(result);
  }

  // The engine is built before the first image arrives.
  if (options.ocr) start_ocr_warm_up();
  const std::shared_ptr<NoteMediaState> media =
      xhs_site_media_dir(context, state_.vision, options.media_needed, options.transcribe_audio);
  const std::optional<media::StageTimingsSnapshot> timings_at_start =
      media ? media::stage_timings_snapshot(&media->processor) : std::nullopt;
  DirectReadEnvironment environment{page, state_.history, context};
  if (media) environment.page.media = clone_note_media_state(*media);
  const DirectReadSwitches switches{options.media_needed, options.download_media && !options.background_download,
                                    options.background_download, options.ocr};
  const OcrLimit ocr_limit = make_ocr_limit();
  const TranscriptionLimit transcription_limit = make_transcription_limit();
  const std::uint64_t total = locators.size();
  OcrProgress progress{context, std::make_shared<std::atomic<std::uint64_t>>(0), total};
  const auto started = Clock::now();

  json entries = json::array();
  std::vector<PendingOcr> ocr_jobs;
  std::vector<PendingTranscript> transcript_jobs;
  std::vector<json> records;
  std::string stop_reason;
  for (std::size_t k = 0; k < locators.size(); ++k) {
    const NoteLocator& locator = locators[k];
    context.record_entity({locator.note_id});
    send_note_progress(context, kProgressReading, kProgressItemStarted, k + 1, locator.note_id, k, total);
    const std::uint64_t note_started = get_notes_ms_since(started);
    json entry =
        read_xhs_note_direct(locator, static_cast<std::int64_t>(k), options.num_comments, switches, environment);
    const std::optional<std::string> block = block_reason(entry);
    if (options.ocr) {
      if (auto job = ocr_note_media(media, ocr_limit, entry, started, progress, k + 1, locator.note_id)) {
        ocr_jobs.push_back(PendingOcr{k, std::move(*job)});
      } else {
        send_note_progress(context, kProgressOcr, kProgressItemCompleted, k + 1, locator.note_id,
                           progress.completed->fetch_add(1) + 1, total);
      }
    }
    if (options.transcribe_audio) {
      if (auto job = attach_transcript(media, transcription_limit, entry, started, stop)) {
        transcript_jobs.push_back(PendingTranscript{k, std::move(*job)});
      }
    }
    send_note_progress(context, kProgressReading, kProgressItemCompleted, k + 1, locator.note_id, k + 1, total);
    const std::uint64_t note_ms = get_notes_ms_since(started) - note_started;
    records.push_back(build_note_scan_record(entry, k, note_started, 0, note_ms));
    entries.push_back(std::move(entry));
    if (block) {
      stop_reason = *block;
      break;
    }
  }

  send_note_progress(context, kProgressReading, kProgressFinished, std::nullopt, std::nullopt, entries.size(),
                     entries.size());
  const std::uint64_t browse_ms = get_notes_ms_since(started);
  const std::vector<NoteOcrTiming> ocr_timings =
      enrich_note_entity(std::move(ocr_jobs), entries, state_.history, kGetNotesLevel, false);
  transcribe_note_video(std::move(transcript_jobs), entries, records, state_.history, kGetNotesLevel, false, context);
  if (options.ocr) {
    send_note_progress(context, kProgressOcr, kProgressFinished, std::nullopt, std::nullopt, entries.size(),
                       entries.size());
  }
  if (options.background_download) attach_note_media(entries, media, state_.history, context, kGetNotesLevel, false);
  write_scan_json(context, entries, browse_ms, ocr_timings, records);

  std::uint64_t successful = 0;
  for (const json& entry : entries) successful += entry.value("ok", json(false)) == true ? 1 : 0;
  json timing_media = json::object();
  if (media && media->processor.timings && timings_at_start) {
    timing_media = media::StageTimings::to_json(*timings_at_start, media->processor.timings->snapshot());
    strip_ocr_keys(timing_media);
  }
  json result{{"ok", successful == locators.size() && stop_reason.empty()},
              {"notes", std::move(entries)},
              {"sampling",
               {{"requested", locators.size()},
                {"attempted", records.size()},
                {"successful", successful},
                {"comments_per_note", options.num_comments},
                {"download_media", options.media_needed},
                {"ocr", options.ocr},
                {"transcribe_audio", options.transcribe_audio}}},
              {"timing", {{"media", std::move(timing_media)}}}};
  if (!stop_reason.empty()) {
    result["reason"] = stop_reason;
  } else if (successful != locators.size()) {
    result["reason"] = "note_read_failed";
  }
  lift_page_diagnosis(result);
  hosted_login_guidance(*state_.page, result);
  if (options.media_needed) {
    std::vector<json> manifest;
    for (const json& entry : result["notes"]) build_media_manifest(entry, context.output_dir(), manifest);
    result["media_manifest_count"] = manifest.size();
    try {
      result["media_manifest_path"] = write_media_manifest(context, json(manifest));
    } catch (const Error& e) {
      result["media_manifest_error"] = e.what();
    }
  }

  std::optional<std::string> artifact_path;
  try {
    const std::string name = "xhs_get_notes_" + note_slug(locators.front().note_id);
    const std::filesystem::path path = context.write_artifact(name, ".json", "artifacts");
    agent::write_record_bytes(path, agent::format_record_json(result));
    const std::string shown = context.record_artifact(
        path, "get_notes", "json", fmt::format("Direct note read: {}/{} notes", successful, locators.size()),
        json{{"site", "xhs"}, {"category", "get_notes"}}, result, "get_notes");
    artifact_path = (context.run_dir() / shown).string();
  } catch (const Error&) {
    // The model still gets the result, only without the pointer to it.
  }

  assemble_scan_result(result);
  trim_note_properties(result, artifact_path, trimmed_note_properties());
  return agent::tool_result_json(result);
}

void set_get_notes_ocr_warm_up(std::function<void()> warm_up) {
  std::lock_guard lock(get_notes_warm_up().mutex);
  get_notes_warm_up().replacement = std::move(warm_up);
}

void bind_xhs_get_notes_tool() {
  bind_xhs_tool_slot("get_notes", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<GetNotesTool>(state);
  });
}

}  // namespace norva::sites::xhs
