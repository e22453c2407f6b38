#include "sites/xhs/page/note_media.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "media/background/background.h"
#include "media/audio/transcription.h"
#include "media/common/media_files.h"
#include "media/image/image_records.h"
#include "media/image/processor_media.h"
#include "media/video/downloads.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/page/note.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMediaUnavailable = "media processor unavailable";
constexpr std::string_view kNoVideoUrl = "downloadable video URL not found (blob: URLs cannot be downloaded)";
constexpr std::uint64_t kDefaultMaxImages = 12;
constexpr std::size_t kImageDownloadsInFlight = 8;
constexpr double kLeastNoteWaitSeconds = 0.5;

std::int64_t media_elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool media_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

std::string media_trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// Seconds as whole milliseconds: saturated beyond the signed range, 0 for a
// value that is not a number.
std::int64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double ms = seconds * 1000.0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

const media::MediaProcessor* processor_of(const XhsPageContext& context) {
  return context.media ? &context.media->processor : nullptr;
}

void read_note(const XhsPageContext& context, const NoteReadOptions& options, XhsNote& note, json& timing,
               double timeout_seconds, std::stop_token stop) {
  const auto started = Clock::now();
  const double wait =
      std::isnan(timeout_seconds) ? kLeastNoteWaitSeconds : std::max(timeout_seconds, kLeastNoteWaitSeconds);
  const json answer = call_xhs_page_script(
      context, "noteWithWait",
      json{{"timeout_ms", seconds_to_ms(wait)}, {"settle_ms", std::max<std::int64_t>(options.settle_ms, 0)}}, stop);
  const auto record = answer.find("note");
  note = xhs_note_from_json(record != answer.end() && record->is_object() ? *record : json::object());
  if (note.note_id.empty() && !media_blank(options.note_id_fallback)) {
    note.note_id = media_trimmed(options.note_id_fallback);
  }
  if (note.url.empty()) {
    try {
      const json href = context.page->evaluate("location.href", stop);
      if (href.is_string()) note.url = strip_url_fragment(href.get<std::string>());
    } catch (const Error&) {
      // The note keeps an empty address.
    }
  }
  if (!note.note_id.empty()) {
    const std::string last = media::image::get_shared_string(*context.shared_text);
    if (!last.empty() && last == note.note_id) note.stale_warning = stale_note_warning(note.note_id);
    set_shared_string(*context.shared_text, note.note_id);
  }
  note.wait = json{{"ready", kit::flag(answer, "ready")},
                   {"reason", kit::text(answer, "reason")},
                   {"waited_ms", kit::integer(answer, "waited_ms").value_or(0)},
                   {"attempts", kit::integer(answer, "attempts").value_or(0)}};
  if (note.type == "video" && !media_blank(options.poster_url_fallback)) {
    if (!note.video.is_object()) note.video = json::object();
    media::image::set_poster_url_if_missing(note.video, options.poster_url_fallback);
  }
  timing["extract_ms"] = media_elapsed_ms(started);
}

std::string image_media_key(const XhsNote& note) {
  if (!note.note_id.empty()) return note.note_id;
  if (!note.title.empty()) return note.title;
  return "xhs_note";
}

std::string video_media_key(const XhsNote& note) {
  if (!media_blank(note.note_id)) return note.note_id;
  if (!media_blank(note.title)) return note.title;
  return "video";
}

void download_video_file(const media::MediaProcessor& processor, XhsNote& note, std::stop_token stop) {
  const std::string address = media::best_media_url(note.video);
  if (address.empty()) {
    media::image::json_object_entry_insert(note.video, "download_error", kNoVideoUrl);
    return;
  }
  const auto started = Clock::now();
  try {
    const std::string bytes =
        media::download_with_referer(processor, address, note.url, media::kAudioVideoByteLimit,
                                     std::max(processor.download_timeout_secs, media::kMinVideoDownloadSecs), stop);
    const auto path = media::media_cache_path(processor.media_dir, bytes, video_media_key(note),
                                              media::media_file_extension(address, ".mp4"));
    note.video["local_path"] = path.string();
    note.video.erase("download_error");
  } catch (const Error& e) {
    note.video["download_error"] = e.what();
  }
  if (note.video.is_object()) note.video["download_ms"] = media_elapsed_ms(started);
}

void download_images(const XhsPageContext& context, const media::MediaProcessor& processor,
                     const NoteReadOptions& options, XhsNote& note, std::stop_token stop) {
  if (note.images.empty() && options.carousel) {
    std::vector<std::string> addresses =
        collect_xhs_carousel_images(context, static_cast<std::int64_t>(options.max_images), stop);
    if (addresses.size() > options.max_images) addresses.resize(static_cast<std::size_t>(options.max_images));
    note.images = media::image::carousel_image_records(addresses, 0);
    note.image_count = static_cast<std::int64_t>(note.images.size());
  }
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(options.max_images, note.images.size()));
  std::vector<json> records(note.images.begin(), note.images.begin() + static_cast<std::ptrdiff_t>(count));
  const std::vector<std::string> urls = media::image::collect_image_urls(records);

  const auto started = Clock::now();
  std::vector<media::image::TimedImageDownload> outcomes(urls.size());
  {
    std::atomic<std::size_t> next = 0;
    std::vector<std::future<void>> workers;
    const std::size_t worker_count = std::min(kImageDownloadsInFlight, urls.size());
    for (std::size_t w = 0; w < worker_count; ++w) {
      workers.push_back(std::async(std::launch::async, [&outcomes, &next, &urls, &processor, referer = note.url, stop] {
        for (std::size_t i = next++; i < urls.size(); i = next++) {
          outcomes[i] = media::image::timed_image_download(urls[i], referer, processor, stop);
        }
      }));
    }
    for (auto& worker : workers) worker.get();
  }
  if (processor.timings) media::record_stage_timing(*processor.timings, "image_download_batch", Clock::now() - started);
  note.images = media::image::write_image_download_results(std::move(records), outcomes, processor.media_dir,
                                                           image_media_key(note));
  note.image_count = static_cast<std::int64_t>(note.images.size());
}

}  // namespace

void ocr_note_media(const NoteMediaState& state, XhsNote& note, std::stop_token stop) {
  const media::image::OcrMedia& ocr = state.services.ocr;
  if (!state.processor.ocr || !state.image_ocr) return;
  try {
    if (note.type == "video") {
      const std::string poster = kit::text(note.video, "poster_local_path");
      if (!note.video.is_object() || note.video.contains("poster_ocr") || poster.empty()) return;
      note.video = media::spawn_blocking_media(
          [ocr, video = note.video]() mutable {
            media::image::ocr_video_poster(ocr, video);
            return video;
          },
          stop);
      return;
    }
    for (json& image : note.images) {
      if (!image.is_object() || image.contains("ocr_text") || kit::text(image, "local_path").empty()) continue;
      image = media::spawn_blocking_media(
          [ocr, image]() mutable {
            std::vector<json> one{std::move(image)};
            media::image::ocr_image_records(ocr, one);
            return std::move(one.front());
          },
          stop);
    }
  } catch (const media::BlockingTaskFailed&) {
    // A job that could not run leaves its record as it was.
  }
}

NoteReadOptions note_read_options(const json& input) {
  NoteReadOptions options;
  options.level = "lite";
  options.poster_url_fallback = kit::text(input, "poster_url_fallback");
  options.note_id_fallback = kit::text(input, "note_id_fallback");
  options.settle_ms = 0;
  const std::int64_t max_images =
      kit::integer(input, "max_images").value_or(static_cast<std::int64_t>(kDefaultMaxImages));
  options.max_images = static_cast<std::uint64_t>(std::max<std::int64_t>(max_images, 1));
  options.include_media = kit::boolean(input, "include_media").value_or(false);
  options.ocr = kit::boolean(input, "ocr").value_or(false);
  options.transcribe_audio = kit::boolean(input, "transcribe_audio").value_or(false);
  const bool download =
      options.transcribe_audio || kit::boolean(input, "download_media").value_or(false) || options.ocr;
  options.download_media = download;
  options.download_video_file = download;
  options.carousel = true;
  return options;
}

std::shared_ptr<NoteMediaState> xhs_site_media_dir(const agent::ToolContext& context,
                                                   llm::LlmProviderHandle vision_model, bool media_needed,
                                                   bool transcription, const XhsMediaReach& reach) {
  if (!media_needed && !transcription) return nullptr;
  media::MediaProcessorConfig config;
  config.media_dir = context.run_dir() / "site_media";
  config.download_timeout_secs = 25;
  config.asr_timeout_secs = 1800;
  config.max_audio_secs = 1200;
  config.extra_count = 3;
  config.ocr = true;
  config.vision = true;
  config.transcribe = transcription;
  // Page-chosen addresses are fetched outside the browser: each request and
  // redirect hop must be a public web address, so no page can point the
  // downloader (and through it OCR and the model) at the local network.
  config.hop_check = web::public_url_hop_check(reach.resolver ? reach.resolver : web::system_resolver());
  config.test_reach = reach.test_reach;
  auto state = std::make_shared<NoteMediaState>();
  state->processor = media::MediaProcessor::create(config, std::move(vision_model));
  state->transcribe = transcription;
  state->services.ocr = media::image::ocr_media(state->processor);
  return state;
}

std::shared_ptr<NoteMediaState> clone_note_media_state(const NoteMediaState& state) {
  return std::make_shared<NoteMediaState>(state);
}

std::string stale_note_warning(std::string_view note_id) {
  return fmt::format(
      "This note (note_id={}) was already extracted in the previous read. The note modal may not have closed "
      "before opening the next card — call xhs_close_note to verify the modal is gone, then re-open the target "
      "card.",
      note_id);
}

XhsNote enrich_post_images(const XhsPageContext& context, const NoteReadOptions& options, json& timing,
                           double timeout_seconds, std::stop_token stop) {
  if (!timing.is_object()) timing = json::object();
  XhsNote note;
  read_note(context, options, note, timing, timeout_seconds, stop);
  const media::MediaProcessor* processor = processor_of(context);

  if (options.include_media) {
    const auto started = Clock::now();
    media::image::ImageBatchDriver driver;
    if (processor) driver.media = *processor;
    if (options.carousel) {
      driver.collect_carousel = [&context](std::uint64_t max_images, std::stop_token carousel_stop) {
        return collect_xhs_carousel_images(context, static_cast<std::int64_t>(max_images), std::move(carousel_stop));
      };
    }
    media::image::enrich_image_batch(driver, note, options.max_images, stop);
    timing["enrich_ms"] = media_elapsed_ms(started);
  }

  if (!options.download_media) return note;
  const auto download_started = Clock::now();
  if (!processor) {
    if (note.type == "video") {
      media::image::json_object_entry_insert(note.video, "download_error", kMediaUnavailable);
    } else {
      for (json& image : note.images) {
        media::image::json_object_entry_insert(image, "download_error", kMediaUnavailable);
      }
    }
  } else if (note.type == "video") {
    note.video = media::download_poster(*processor, note.video.is_object() ? note.video : json::object(),
                                        video_media_key(note), note.title, note.url, stop);
    if (options.download_video_file) download_video_file(*processor, note, stop);
  } else {
    download_images(context, *processor, options, note, stop);
  }
  timing["download_ms"] = media_elapsed_ms(download_started);

  if (options.ocr && processor) {
    const auto started = Clock::now();
    ocr_note_media(*context.media, note, stop);
    timing["ocr_inline_ms"] = media_elapsed_ms(started);
  }

  if (options.transcribe_audio && note.type == "video") {
    if (!processor) {
      media::image::json_object_entry_insert(note.video, "transcript_error", kMediaUnavailable);
      return note;
    }
    const auto started = Clock::now();
    if (!note.video.is_object()) note.video = json::object();
    media::transcribe_video_audio(*processor, note.video, stop);
    timing["transcribe_audio_ms"] = media_elapsed_ms(started);
  }
  return note;
}

}  // namespace norva::sites::xhs
