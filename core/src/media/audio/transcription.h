#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/processor/media_processor.h"
#include "util/sync.h"

// Turning the audio of a downloaded video (or of a media address) into text:
// on the cloud when the account is signed in and the processor carries a
// client task id (the AAC track is extracted and uploaded), else on the
// device (the file is handed to the local recognition program as it is).
namespace norva::media {

inline constexpr std::uint64_t kMinAsrTimeoutSecs = 60;

// Where the audio track of `source` is extracted to: <dir>/audio.aac, beside
// the source when it lies inside the media folder, else in <media>/audio;
// the folder is created and the path made absolute. Throws Error with the
// system's text.
std::filesystem::path upload_file_name(const MediaProcessor& processor, const std::filesystem::path& source);

// Transcribes a media file path or an http(s) address (downloaded into the
// media folder first). Throws Error: "video transcription is disabled for
// this media request", "audio source is required", and the errors of the
// download, the extraction and the cloud or local recognition.
std::string transcribe_audio_source(const MediaProcessor& processor, std::string_view source,
                                    std::string_view referer, std::stop_token stop);

// The same, recording its duration as the stage "asr_transcribe" whatever the outcome.
std::string transcribe_audio_source_timed(const MediaProcessor& processor, std::string_view source,
                                          std::string_view referer, std::stop_token stop);

// Transcribes the file named by the record's "local_path" unless it already
// has a "transcript": writes "transcript" or "transcript_error" and
// "transcript_ms". Never throws but Cancelled.
void transcribe_video_audio(const MediaProcessor& processor, nlohmann::json& video, std::stop_token stop);

// The note tools' background form: waits for a permit of `limit` (shared by
// the notes of one tool call), then transcribes the record.
struct BackgroundTranscription {
  nlohmann::json video;
  std::uint64_t wait_ms = 0;   // from `started` until the permit was held
  std::uint64_t total_ms = 0;  // from `started` until the end
};
BackgroundTranscription transcribe_video_audio_background(MediaProcessor processor,
                                                          std::chrono::steady_clock::time_point started,
                                                          nlohmann::json video, std::shared_ptr<Semaphore> limit,
                                                          std::stop_token stop);
inline constexpr std::size_t kBackgroundTranscriptionPermits = 2;

// The name some callers use for transcribe_audio_source.
inline std::string cloud_asr_transcribe(const MediaProcessor& processor, std::string_view source,
                                        std::string_view referer, std::stop_token stop) {
  return transcribe_audio_source(processor, source, referer, stop);
}

namespace detail {
// Replaces the local recognition (tests); nothing restores the real one.
using LocalTranscribe = std::function<std::string(const std::filesystem::path& media, std::chrono::seconds limit,
                                                  std::uint64_t max_seconds, std::stop_token stop)>;
void set_local_transcribe_for_testing(std::optional<LocalTranscribe> transcribe);
}  // namespace detail

}  // namespace norva::media
