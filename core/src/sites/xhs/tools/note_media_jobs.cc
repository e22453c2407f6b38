#include "sites/xhs/tools/note_media_jobs.h"

#include <filesystem>
#include <thread>
#include <utility>

#include "agent/tools/notes_registry.h"
#include "media/background/background.h"
#include "media/video/downloads.h"
#include "media/ocr/ocr_engine.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/tools/note_archive.h"
#include "sites/xhs/tools/note_stats.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/work_threads.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

std::shared_ptr<spdlog::logger> jobs_log() { return log::logger("norva_core::sites::xhs::tools"); }

bool job_entry_ok(const json& entry) { return kit::flag(entry, "ok") && entry.contains("entity"); }

// A path that names an existing, non-empty regular file (not a link).
bool job_usable_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  const auto status = stdfs::symlink_status(path, error);
  if (error || !stdfs::is_regular_file(status)) return false;
  const auto size = stdfs::file_size(path, error);
  return !error && size > 0;
}

// Removes the loading (or failed) mark of the note's archived video.
void job_clear_video_status(const agent::ToolContext& context, const std::string& note_id) {
  if (context.update_note_archive_media_status(note_id, std::nullopt, std::nullopt)) {
    notify_notes_updated(context, note_id);
  }
}

// The background download under the gate, abandoned as soon as the run is
// overtaken. Nothing when it was.
std::optional<json> job_download_under_gate(const BackgroundVideoJob& job, std::stop_token stop) {
  return media::race_notes_superseded(job.run_key, job.generation, [&job](std::stop_token stop) -> json {
    auto permit = media::BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::never(), stop);
    if (!permit) throw Cancelled("background video download cancelled");
    // The permit goes back as soon as the download returns.
    return media::download_video(job.state->processor, job.video, job.note_id, job.title, job.url, stop);
  }, std::move(stop));
}

}  // namespace

void send_note_progress(const agent::ToolContext& context, std::uint8_t phase, std::uint8_t status,
                        std::optional<std::uint64_t> index, std::optional<std::string> label, std::uint64_t completed,
                        std::uint64_t total) {
  agent::ToolProgress event;
  event.phase = phase;
  event.status = status;
  event.item_index = index;
  event.title = std::move(label);
  event.current = completed;
  event.total = total;
  context.emit_event(std::move(event));
}

std::optional<std::future<media::image::NoteOcrTaskOutput>> ocr_note_media(
    const std::shared_ptr<NoteMediaState>& state, const OcrLimit& limit, const json& entry,
    std::chrono::steady_clock::time_point started, const OcrProgress& progress, std::uint64_t index,
    std::string label) {
  if (!job_entry_ok(entry) || !state) return std::nullopt;
  const json& entity = entry.at("entity");
  std::vector<json> images;
  if (const auto list = entity.is_object() ? entity.find("images") : entity.end();
      entity.is_object() && list != entity.end() && list->is_array()) {
    images.assign(list->begin(), list->end());
  }
  const bool images_ready = std::any_of(images.begin(), images.end(),
                                        [](const json& image) { return !kit::text(image, "local_path").empty(); });
  std::optional<json> video;
  if (const auto found = entity.is_object() ? entity.find("video") : entity.end();
      entity.is_object() && found != entity.end() && found->is_object() && !found->contains("poster_ocr") &&
      !kit::text(*found, "poster_local_path").empty()) {
    video = *found;
  }
  if (!images_ready && !video) return std::nullopt;

  media::image::NoteOcrTaskInput input;
  input.media = state->services.ocr;
  input.images = std::move(images);
  input.video = std::move(video);
  input.start = started;
  input.slots = limit;
  input.done = progress.completed;
  input.total = progress.total;
  input.note_number = index;
  input.note_label = std::move(label);
  input.progress = [context = progress.context](const media::image::OcrProgress& report) {
    send_note_progress(context, kProgressOcr,
                       report.phase == media::image::OcrPhase::Started ? kProgressItemStarted : kProgressItemCompleted,
                       report.note_number, report.note_label, report.done, report.total);
    return true;
  };
  return std::async(std::launch::async, media::image::note_media_ocr_task, std::move(input));
}

std::vector<NoteOcrTiming> enrich_note_entity(std::vector<PendingOcr> jobs, json& entries,
                                              const std::shared_ptr<XhsHistory>& history, std::string_view level,
                                              bool include_media) {
  std::vector<NoteOcrTiming> timings;
  for (PendingOcr& pending : jobs) {
    media::image::NoteOcrTaskOutput output;
    try {
      output = pending.job.get();
    } catch (const std::exception& e) {
      jobs_log()->warn("note OCR job failed position={} error={}", pending.position, e.what());
      continue;
    }
    const std::size_t k = pending.position;
    timings.push_back(NoteOcrTiming{k, output.wait_ms, output.total_ms, output.predict_ms});
    if (!entries.is_array() || k >= entries.size()) continue;
    json& entry = entries[k];
    if (entry.is_object() && entry.contains("entity") && entry["entity"].is_object()) {
      json& entity = entry["entity"];
      entity["image_count"] = output.images.size();
      entity["images"] = json(std::move(output.images));
      if (output.video) entity["video"] = std::move(*output.video);
    }
    if (job_entry_ok(entry) && history) history->record(entry["entity"], level, include_media);
  }
  return timings;
}

std::optional<std::future<media::BackgroundTranscription>> attach_transcript(
    const std::shared_ptr<NoteMediaState>& state, const TranscriptionLimit& limit, const json& entry,
    std::chrono::steady_clock::time_point started, std::stop_token stop) {
  if (!job_entry_ok(entry) || !state) return std::nullopt;
  const json& entity = entry.at("entity");
  const auto video = entity.is_object() ? entity.find("video") : entity.end();
  if (!entity.is_object() || video == entity.end() || !video->is_object()) return std::nullopt;
  if (kit::trimmed_text(*video, "local_path").empty() || !kit::trimmed_text(*video, "transcript").empty()) {
    return std::nullopt;
  }
  return std::async(std::launch::async, media::transcribe_video_audio_background, state->processor, started, *video,
                    limit, std::move(stop));
}

void transcribe_note_video(std::vector<PendingTranscript> jobs, json& entries, std::vector<json>& records,
                           const std::shared_ptr<XhsHistory>& history, std::string_view level, bool include_media,
                           const agent::ToolContext& context) {
  for (PendingTranscript& pending : jobs) {
    media::BackgroundTranscription done;
    try {
      done = pending.job.get();
    } catch (const std::exception& e) {
      jobs_log()->warn("note transcription job failed position={} error={}", pending.position, e.what());
      continue;
    }
    const std::size_t k = pending.position;
    if (!entries.is_array() || k >= entries.size()) continue;
    json& entry = entries[k];
    if (entry.is_object() && entry.contains("entity") && entry["entity"].is_object()) {
      json& entity = entry["entity"];
      if (const auto video = entity.find("video"); video != entity.end() && video->is_object()) {
        for (const char* key : {"transcript", "transcript_error"}) {
          if (const auto from = done.video.find(key); done.video.is_object() && from != done.video.end()) {
            (*video)[key] = *from;
          } else {
            video->erase(key);
          }
        }
        if (const auto ms = done.video.find("transcript_ms"); done.video.is_object() && ms != done.video.end()) {
          (*video)["transcript_ms"] = *ms;
        }
      }
    }
    if (job_entry_ok(entry)) {
      if (history) history->record(entry["entity"], level, include_media);
      if (auto built =
              build_note_archive_record(entry, context.output_dir(), context.run_dir(), context.step(), level)) {
        context.persist_note_archive(built->first, std::move(built->second));
      }
    }
    for (json& record : records) {
      const auto idx = record.is_object() ? record.find("idx") : record.end();
      if (!record.is_object() || idx == record.end() || !idx->is_number_integer() || idx->get<std::int64_t>() < 0 ||
          idx->get<std::uint64_t>() != k) {
        continue;
      }
      record["transcribe_audio_ms"] = done.total_ms > done.wait_ms ? done.total_ms - done.wait_ms : 0;
      record["transcribe_started_ms"] = done.wait_ms;
      record["transcribe_finished_ms"] = done.total_ms;
      break;
    }
  }
}

void attach_note_media(json& entries, const std::shared_ptr<NoteMediaState>& state,
                       const std::shared_ptr<XhsHistory>& history, const agent::ToolContext& context,
                       std::string_view level, bool include_media) {
  if (!state || !entries.is_array()) return;
  const std::uint64_t generation =
      context.notes_generation().value_or(agent::NotesRegistry::instance().current_generation());
  const std::string run_key = context.run_dir().string();
  if (agent::notes_work_overtaken(generation, run_key)) return;

  for (json& entry : entries) {
    if (!job_entry_ok(entry) || !entry["entity"].is_object()) continue;
    json& entity = entry["entity"];
    if (kit::text(entity, "type") != "video") continue;
    const std::string note_id = kit::trimmed_text(entity, "note_id");
    if (note_id.empty()) continue;
    const auto video = entity.find("video");
    if (video == entity.end() || !video->is_object() || !kit::trimmed_text(*video, "local_path").empty()) continue;

    if (history) {
      if (const auto known = history->get(note_id); known && known->entity && known->entity->is_object()) {
        const auto known_video = known->entity->find("video");
        const std::string path =
            known_video != known->entity->end() ? kit::trimmed_text(*known_video, "local_path") : std::string();
        if (job_usable_file(path)) {
          (*video)["local_path"] = path;
          context.update_note_archive_video_source(note_id, run_relative_path(path, context.run_dir()));
          continue;
        }
      }
    }

    // The claim comes before any mark: a note whose download this
    // generation already started keeps that download's marks, and every
    // "loading" set here belongs to a job that will settle it.
    std::optional<std::string> claimed = agent::claim_notes_key(generation, run_key, note_id);
    if (!claimed) continue;
    (*video)["background_download_pending"] = true;
    context.update_note_archive_media_status(note_id, "loading", std::nullopt);

    // The download outlives this call: it stops with the background work's owner.
    const agent::ToolContext job_context = context.with_stop_token(background_work_threads().stop_token());
    background_video_download(BackgroundVideoJob{.context = job_context,
                                                 .generation = generation,
                                                 .run_key = run_key,
                                                 .note_id = note_id,
                                                 .title = kit::text(entity, "title"),
                                                 .url = kit::text(entity, "url"),
                                                 .entity = entity,
                                                 .video = *video,
                                                 .state = clone_note_media_state(*state),
                                                 .history = history,
                                                 .level = std::string(level),
                                                 .include_media = include_media});
  }
}

void background_video_download(BackgroundVideoJob job) {
  auto shared = std::make_shared<BackgroundVideoJob>(std::move(job));
  const bool started = background_work_threads().start([shared](std::stop_token stop) {
    try {
      run_background_video_download(std::move(*shared), std::move(stop));
    } catch (const std::exception& e) {
      jobs_log()->warn("background video download failed error={}", e.what());
    } catch (const Cancelled&) {
      // Stopped with the application: the download ends as an abandoned one does.
    }
  });
  // Shutting down: the download ends as an abandoned one does.
  if (!started) job_clear_video_status(shared->context, shared->note_id);
}

void run_background_video_download(BackgroundVideoJob job, std::stop_token stop) {
  std::optional<json> result;
  if (job.state) {
    try {
      result = job_download_under_gate(job, std::move(stop));
    } catch (const Cancelled&) {
      result = std::nullopt;
    } catch (const std::exception& e) {
      result = json{{"download_error", e.what()}};
    }
  } else {
    result = json{{"download_error", "download URL is empty"}};
  }
  if (!result || agent::notes_work_overtaken(job.generation, job.run_key)) {
    job_clear_video_status(job.context, job.note_id);
    return;
  }

  const std::string local_path = kit::trimmed_text(*result, "local_path");
  if (!local_path.empty()) {
    if (result->is_object()) result->erase("background_download_pending");
    if (job.entity.is_object()) job.entity["video"] = *result;
    if (job.history) job.history->record(job.entity, job.level, job.include_media);
    const std::string path = run_relative_path(local_path, job.context.run_dir());
    if (archive_downloaded_video(job.context, job.note_id, path)) notify_notes_updated(job.context, job.note_id);
    return;
  }

  const auto reported = result->is_object() ? result->find("download_error") : result->end();
  const std::string error = result->is_object() && reported != result->end() && reported->is_string()
                                ? reported->get<std::string>()
                                : std::string("video download did not produce a local file");
  if (job.context.update_note_archive_media_status(job.note_id, "failed", error)) {
    notify_notes_updated(job.context, job.note_id);
  }
  jobs_log()->warn("background video download did not produce a local file note_id={} error={}", job.note_id, error);
}

bool archive_downloaded_video(const agent::ToolContext& context, const std::string& note_id, const std::string& path) {
  if (note_id.empty()) return false;
  return context.update_note_archive_with(note_id, [&path](json& record) {
    if (!record.is_object()) return;
    json& media = record["media"];
    if (media.is_null()) media = json::array();
    if (!media.is_array()) return;
    const auto video =
        std::find_if(media.begin(), media.end(), [](const json& item) { return kit::text(item, "kind") == "video"; });
    if (video != media.end()) {
      (*video)["src"] = path;
      video->erase("status");
      video->erase("error");
    } else {
      media.insert(media.begin(), json{{"kind", "video"}, {"ratio", "9:16"}, {"src", path}});
    }
    record["saved"] = true;
  });
}

void notify_notes_updated(const agent::ToolContext& context, const std::string& note_id) {
  agent::send_notes_updated({context.run_dir().string(), note_id});
}

void write_ocr_json(const agent::ToolContext& context, std::uint64_t covers, std::chrono::nanoseconds predict,
                    std::chrono::nanoseconds wall) {
  if (covers == 0) return;
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  xhs_note_stats(context, "ocr.json",
                 json{{"ocr", runtime::ocr_engine_info()},
                      {"summary", {{"covers", covers}, {"ocr_predict_ms", ms(predict)}, {"ocr_wall_ms", ms(wall)}}}});
}

}  // namespace norva::sites::xhs
