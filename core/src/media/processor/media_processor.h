#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/timing/stage_timings.h"
#include "util/http_client.h"

#include "agent/llm/provider.h"

// The media services of one site-tool call: where its media files go, its
// limits and switches, one HTTP client for the media hosts, its stage
// timings and optionally the agent's model.
namespace norva::media {

inline constexpr std::string_view kMediaUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/123 "
    "Safari/537.36";
inline constexpr long kMediaMaxRedirects = 10;

// How tests reach loopback fixtures by name: libcurl connect-to entries and a
// CA file trusting the fixture's certificate. Set only by test code.
struct MediaTestReach {
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// Fetches media straight from the media hosts: a desktop browser's
// User-Agent, at most 10 redirects, only http and https (also on redirects),
// and an overall limit per request across all its redirects. With a hop
// check, the first address and every redirect hop pass it before anything is
// sent to them and connect where it pinned them. Shared by every copy of a
// processor; safe for concurrent requests.
class MediaHttpClient {
 public:
  explicit MediaHttpClient(std::chrono::nanoseconds timeout, http::HopCheck hop_check = {},
                           MediaTestReach test_reach = {})
      : timeout_(timeout), hop_check_(std::move(hop_check)), test_reach_(std::move(test_reach)) {}

  // One GET. `timeout` replaces the client's limit when given. Throws Error
  // "unsupported media URL scheme: <scheme>" for anything but http(s), the
  // hop check's refusal (its own text), and whatever http::perform throws.
  http::Response get(const std::string& url, http::Headers headers, std::optional<std::chrono::nanoseconds> timeout,
                     std::stop_token stop, const http::DataSink& on_data = {},
                     std::function<bool(long, const http::Headers&)> on_head = {}) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  http::HopCheck hop_check_;
  MediaTestReach test_reach_;
};

struct MediaProcessorConfig {
  std::filesystem::path media_dir;
  std::uint64_t download_timeout_secs = 25;
  std::uint64_t asr_timeout_secs = 1800;
  std::uint64_t max_audio_secs = 1200;
  std::uint64_t extra_count = 3;
  bool ocr = true;
  bool vision = true;
  bool transcribe = false;
  // The length of one second of the limits above (tests shorten it; the
  // messages still count seconds).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The address policy of every media request and redirect hop (the public
  // URL policy, given by the creator); none: any http or https address.
  http::HopCheck hop_check;
  MediaTestReach test_reach;
};

// Copies share the HTTP client, the stage timings and the provider.
struct MediaProcessor {
  std::filesystem::path media_dir;
  std::uint64_t download_timeout_secs = 25;
  std::uint64_t asr_timeout_secs = 1800;
  std::uint64_t max_audio_secs = 1200;
  std::uint64_t extra_count = 3;
  bool ocr = true;
  bool vision = true;
  bool transcribe = false;
  std::optional<std::string> client_task_id;
  std::shared_ptr<const MediaHttpClient> http;
  std::shared_ptr<StageTimings> timings;
  // Runs hand the builders a const provider; only its const members are called.
  llm::LlmProviderHandle provider;
  std::chrono::nanoseconds second = std::chrono::seconds(1);

  // Creates the media folder and builds the download client. Throws Error
  // with the system's text when the folder cannot be created.
  static MediaProcessor create(const MediaProcessorConfig& config, llm::LlmProviderHandle provider);

  // `seconds` of the processor's limits as a duration.
  std::chrono::nanoseconds limit(std::uint64_t seconds) const;
};

// The processor's timings now; nothing without a processor.
std::optional<StageTimingsSnapshot> stage_timings_snapshot(const MediaProcessor* processor);
inline std::optional<StageTimingsSnapshot> stage_timings_snapshot(const std::optional<MediaProcessor>& processor) {
  return stage_timings_snapshot(processor ? &*processor : nullptr);
}

// The name some callers use for MediaProcessor::create.
inline MediaProcessor media_download_client(const MediaProcessorConfig& config, llm::LlmProviderHandle provider) {
  return MediaProcessor::create(config, std::move(provider));
}

}  // namespace norva::media
