#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Transcribing one audio file through the cloud service: upload
// authorisation, streamed upload to the storage address it names, task
// submission and polling, all under one deadline.
namespace norva::cloud {

inline constexpr std::uint64_t kMaxCloudAsrUploadBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kCloudAsrUploadChunkBytes = 65'536;
inline constexpr std::chrono::seconds kCloudAsrMaxUploadTime{600};

struct CloudTranscript {
  std::uint64_t elapsed_ms = 0;
  std::string transcript;
  std::int64_t provider_latency_ms = 0;
};

// The service's upload authorisation.
struct UploadUrlResponse {
  std::string task_id;
  std::string upload_url;
  std::map<std::string, std::string> headers;

  static UploadUrlResponse parse(std::string_view body);
};

// One poll of the task.
struct TaskResponse {
  std::string status;
  std::optional<std::string> transcript;
  std::optional<std::string> error;
  std::int64_t provider_latency_ms = 0;

  static TaskResponse parse(std::string_view body);
};

// How long the poll loop pauses; tests shorten it.
struct CloudAsrTiming {
  std::chrono::milliseconds poll_interval{1'000};
};

// Transcribes `audio` within `time_limit`. Throws Error with the texts of
// each step ("norva cloud service is not configured", "sign in before
// requesting cloud transcription", "audio upload is too large: ...",
// "cloud ASR timed out while <phase>", "video transcription failed: ...",
// "video transcription status polling failed: ..."); Cancelled when stopped.
CloudTranscript cloud_asr_transcribe(std::chrono::nanoseconds time_limit, const std::filesystem::path& audio,
                                     std::int64_t duration_s, const std::optional<std::string>& client_task_id,
                                     std::stop_token stop, CloudAsrTiming timing = {});

// The time until `deadline`; Error "cloud ASR timed out while <phase>" when none is left.
std::chrono::nanoseconds cloud_asr_time_left(std::chrono::steady_clock::time_point deadline,
                                             std::string_view phase);

// The upload's content type by the file's extension (ASCII case ignored).
std::string_view audio_content_type(const std::filesystem::path& audio);

// The final path component when it is valid UTF-8, else "audio.aac".
std::string upload_file_name(const std::filesystem::path& audio);

// Trimmed; beyond 300 characters, the first 300 and "… (truncated)".
std::string truncate_text_300(std::string_view text);

// Where the audio track of `source` is extracted to: beside the source when
// it lies inside `media_dir`, else in <media_dir>/audio (created).
std::filesystem::path extracted_audio_path(const std::filesystem::path& media_dir,
                                           const std::filesystem::path& source);

}  // namespace norva::cloud
