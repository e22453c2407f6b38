#include "media/processor/media_processor.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "util/error.h"
#include "util/fs.h"
#include "util/url.h"

namespace norva::media {
namespace stdfs = std::filesystem;

http::Response MediaHttpClient::get(const std::string& url, http::Headers headers,
                                    std::optional<std::chrono::nanoseconds> timeout, std::stop_token stop,
                                    const http::DataSink& on_data,
                                    std::function<bool(long, const http::Headers&)> on_head) const {
  // Addresses come from page data: libcurl would read a file: URL, so a local
  // file could reach the model as a downloaded image.
  const auto parsed = url::parse(url);
  if (!parsed) throw Error("invalid media URL: " + url::parse_with_reason(url).error);
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    throw Error("unsupported media URL scheme: " + parsed->scheme);
  }
  http::Request request;
  request.url = url;
  if (hop_check_) {
    // The policy's refusal ends the fetch before anything is sent; an accepted
    // name connects where the check found it.
    http::Hop first = hop_check_(url, stop);
    request.url = std::move(first.url);
    request.pins = std::move(first.pins);
    request.on_redirect = [this, stop](http::Hop& next) { next = hop_check_(next.url, stop); };
  }
  request.connect_to = test_reach_.connect_to;
  request.ca_file = test_reach_.ca_file;
  request.headers = std::move(headers);
  request.headers.emplace_back("User-Agent", std::string(kMediaUserAgent));
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout.value_or(timeout_));
  request.timeout = std::max(limit, std::chrono::milliseconds(1));
  request.connect_timeout = std::min(request.connect_timeout, request.timeout);
  request.follow_redirects = true;
  request.max_redirects = kMediaMaxRedirects;
  request.web_only = true;
  request.on_head = std::move(on_head);
  // Streamed callers get only refusals (and redirects) in memory.
  if (on_data) request.max_body_bytes = 1u << 20;
  return http::perform(request, std::move(stop), on_data);
}

MediaProcessor MediaProcessor::create(const MediaProcessorConfig& config,
                                      llm::LlmProviderHandle provider) {
  std::error_code ec;
  fs::create_folders(config.media_dir, ec);
  if (ec) throw Error(ec.message());
  MediaProcessor processor;
  processor.media_dir = config.media_dir;
  processor.download_timeout_secs = config.download_timeout_secs;
  processor.asr_timeout_secs = config.asr_timeout_secs;
  processor.max_audio_secs = config.max_audio_secs;
  processor.extra_count = config.extra_count;
  processor.ocr = config.ocr;
  processor.vision = config.vision;
  processor.transcribe = config.transcribe;
  processor.second = config.second;
  processor.http = std::make_shared<MediaHttpClient>(processor.limit(config.download_timeout_secs),
                                                     config.hop_check, config.test_reach);
  processor.timings = std::make_shared<StageTimings>();
  processor.provider = std::move(provider);
  return processor;
}

std::chrono::nanoseconds MediaProcessor::limit(std::uint64_t seconds) const {
  const auto unit = second.count() > 0 ? second.count() : 1;
  const auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 4;  // room for adding to now()
  if (seconds > static_cast<std::uint64_t>(max / unit)) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(seconds) * unit);
}

std::optional<StageTimingsSnapshot> stage_timings_snapshot(const MediaProcessor* processor) {
  if (processor == nullptr || !processor->timings) return std::nullopt;
  return processor->timings->snapshot();
}

}  // namespace norva::media
