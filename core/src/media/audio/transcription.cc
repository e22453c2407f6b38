#include "media/audio/transcription.h"

#include <cmath>
#include <limits>

#include "cloud/asr.h"
#include "cloud/sms.h"
#include "cloud/store.h"
#include "media/asr/transcribe.h"
#include "media/audio/aac_track.h"
#include "media/background/background.h"
#include "media/common/media_files.h"
#include "media/video/downloads.h"
#include "util/unicode.h"

namespace norva::media {
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

std::mutex local_hook_mutex;
std::optional<detail::LocalTranscribe>& local_hook() {
  static std::optional<detail::LocalTranscribe> hook;  // guarded by local_hook_mutex
  return hook;
}

std::uint64_t transcription_millis(Clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// URL sources of every transcription land in <media>/audio, so two of them
// would write and upload the same audio.aac: one writer per output path, from
// extraction until the upload is done.
KeyedMutex& audio_output_locks() {
  static auto* locks = new KeyedMutex;  // lives until the process ends
  return *locks;
}

std::int64_t whole_seconds_up(double seconds) {
  const double up = std::ceil(seconds);
  if (!(up < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return up < 0 ? 0 : static_cast<std::int64_t>(up);
}

std::string transcribe_local_road(const MediaProcessor& processor, const stdfs::path& source,
                                  std::stop_token stop) {
  const auto limit =
      std::chrono::ceil<std::chrono::seconds>(processor.limit(std::max(processor.asr_timeout_secs, kMinAsrTimeoutSecs)));
  std::optional<detail::LocalTranscribe> hook;
  {
    std::lock_guard lock(local_hook_mutex);
    hook = local_hook();
  }
  if (hook) return (*hook)(source, limit, processor.max_audio_secs, stop);
  return asr::transcribe_local(source, limit, processor.max_audio_secs, stop);
}

std::string transcribe_cloud_road(const MediaProcessor& processor, const stdfs::path& source,
                                  std::stop_token stop) {
  const stdfs::path output = upload_file_name(processor, source);
  auto guard = audio_output_locks().lock(output.string(), Deadline::never(), stop);
  if (!guard) throw Cancelled("video transcription cancelled");

  double seconds = 0;
  try {
    const std::uint64_t max_seconds = processor.max_audio_secs;
    seconds = spawn_blocking_media([source, output, max_seconds] { return probe_aac_track(source, output, max_seconds); },
                                   stop);
  } catch (const BlockingTaskFailed& e) {
    throw Error(e.what()).add_context("audio demux task panicked");
  }
  const cloud::CloudTranscript result = cloud::cloud_asr_transcribe(
      processor.limit(std::max(processor.asr_timeout_secs, kMinAsrTimeoutSecs)), output, whole_seconds_up(seconds),
      processor.client_task_id, stop);
  record_stage_timing(*processor.timings, "cloud_asr_total", std::chrono::milliseconds(result.elapsed_ms));
  if (result.provider_latency_ms >= 1) {
    record_stage_timing(*processor.timings, "cloud_asr_provider",
                        std::chrono::milliseconds(result.provider_latency_ms));
  }
  return std::string(unicode::trim_white_space(result.transcript));
}

}  // namespace

stdfs::path upload_file_name(const MediaProcessor& processor, const stdfs::path& source) {
  try {
    return stdfs::absolute(cloud::extracted_audio_path(processor.media_dir, source));
  } catch (const stdfs::filesystem_error& e) {
    throw Error(e.code().message());
  }
}

std::string transcribe_audio_source(const MediaProcessor& processor, std::string_view source,
                                    std::string_view referer, std::stop_token stop) {
  if (!processor.transcribe) throw Error("video transcription is disabled for this media request");
  const std::string trimmed(unicode::trim_white_space(source));
  if (trimmed.empty()) throw Error("audio source is required");

  stdfs::path path;
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    const std::string bytes =
        download_with_referer(processor, trimmed, referer, kAudioVideoByteLimit, std::nullopt, stop);
    path = save_media_bytes(processor.media_dir, bytes, "audio", media_file_extension(trimmed, ".mp4"));
  } else {
    path = trimmed;
  }

  // The cloud road needs a configured service and a signed-in account there;
  // credentials left from another service do not count.
  const bool cloud = processor.client_task_id.has_value() && cloud::auth_session().logged_in;
  return cloud ? transcribe_cloud_road(processor, path, stop) : transcribe_local_road(processor, path, stop);
}

std::string transcribe_audio_source_timed(const MediaProcessor& processor, std::string_view source,
                                          std::string_view referer, std::stop_token stop) {
  const auto start = Clock::now();
  struct Sample {
    const MediaProcessor& processor;
    Clock::time_point start;
    ~Sample() { record_stage_timing(*processor.timings, "asr_transcribe", Clock::now() - start); }
  } sample{processor, start};
  return transcribe_audio_source(processor, source, referer, stop);
}

void transcribe_video_audio(const MediaProcessor& processor, nlohmann::json& video, std::stop_token stop) {
  if (!video.is_object()) return;  // nothing could be written into it
  const auto transcript = video.find("transcript");
  if (transcript != video.end() && transcript->is_string() &&
      !unicode::trim_white_space(transcript->get_ref<const std::string&>()).empty()) {
    return;
  }
  const auto local = video.find("local_path");
  if (local == video.end() || !local->is_string() ||
      unicode::trim_white_space(local->get_ref<const std::string&>()).empty()) {
    video["transcript_error"] = "video local_path is missing";
    return;
  }
  const std::string local_path = *local;
  video.erase("transcript_error");
  const auto start = Clock::now();
  try {
    const std::string text = transcribe_audio_source_timed(processor, local_path, "", stop);
    if (!unicode::trim_white_space(text).empty()) video["transcript"] = text;
  } catch (const Cancelled&) {
    if (stop.stop_requested()) throw;
    video["transcript_error"] = "video transcription cancelled";
  } catch (const Error& e) {
    video["transcript_error"] = e.what();
  }
  video["transcript_ms"] = transcription_millis(Clock::now() - start);
}

BackgroundTranscription transcribe_video_audio_background(MediaProcessor processor, Clock::time_point started,
                                                          nlohmann::json video, std::shared_ptr<Semaphore> limit,
                                                          std::stop_token stop) {
  auto permit = limit->acquire(Deadline::never(), stop);
  if (!permit) throw Cancelled("video transcription cancelled");
  BackgroundTranscription result;
  result.wait_ms = transcription_millis(Clock::now() - started);
  transcribe_video_audio(processor, video, stop);
  result.total_ms = transcription_millis(Clock::now() - started);
  permit->release();
  result.video = std::move(video);
  return result;
}

namespace detail {
void set_local_transcribe_for_testing(std::optional<LocalTranscribe> transcribe) {
  std::lock_guard lock(local_hook_mutex);
  local_hook() = std::move(transcribe);
}
}  // namespace detail

}  // namespace norva::media
