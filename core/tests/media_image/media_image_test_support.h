#pragma once

// Shared helpers of the image media tests that run the real OCR engine, a
// processor over a temporary media folder and a scripted vision model.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/llm/provider.h"
#include "media/audio/transcription.h"
#include "media/ocr/ocr_image.h"
#include "media/processor/media_processor.h"
#include "testing/test_env.h"

namespace norva::media::image::test {

// The real engine writes its models under the user's cache folder: a
// folder of the test process instead (once, before the engine is first built).
inline void use_private_ocr_cache() {
  static testing::TempDir* cache = [] {
    auto* dir = new testing::TempDir();
    setenv("XDG_CACHE_HOME", dir->path().c_str(), 1);
    return dir;
  }();
  (void)cache;
}

// A solid PNG; different colours give different contents.
inline std::string solid_png(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t w = 64,
                             std::uint32_t h = 48) {
  runtime::RgbImage image{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return runtime::encode_png(image);
}

inline MediaProcessor image_test_processor(const std::filesystem::path& dir,
                                           std::shared_ptr<llm::LlmProvider> provider = nullptr) {
  MediaProcessorConfig config;
  config.media_dir = dir / "site_media";
  return MediaProcessor::create(config, std::move(provider));
}

inline std::uint64_t stage_samples(const MediaProcessor& processor, const std::string& stage) {
  const auto snapshot = processor.timings->snapshot();
  const auto it = snapshot.counts.find(stage);
  return it == snapshot.counts.end() ? 0 : it->second;
}

// A vision model answering from a script; counts requests and the most in
// flight at once.
class ScriptedVisionModel : public llm::LlmProvider {
 public:
  struct Request {
    std::string prompt;
    std::string media_type;
    std::uint32_t max_tokens = 0;
  };
  // Returns the reply text, or throws Error.
  std::function<std::string(const Request&)> answer = [](const Request&) { return std::string(); };
  mutable std::mutex mutex;
  mutable std::vector<Request> requests;
  mutable std::atomic<int> in_flight = 0, most_in_flight = 0;

  std::string label() const override { return "scripted:vision"; }
  std::string provider_name() const override { return "scripted"; }
  std::string model() const override { return "vision"; }
  nlohmann::json request_body(const std::string&, const std::vector<llm::ChatMessage>&,
                              const std::vector<llm::ToolDefinition>&, std::uint32_t) const override {
    return {};
  }
  llm::LLMResponse complete(const std::string&, const std::vector<llm::ChatMessage>& messages,
                            const std::vector<llm::ToolDefinition>&, std::uint32_t max_tokens,
                            std::stop_token) const override {
    const int now = ++in_flight;
    for (int seen = most_in_flight.load(); now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    Request request;
    request.max_tokens = max_tokens;
    const auto* blocks = std::get_if<std::vector<llm::ContentBlock>>(&messages.at(0).content.value);
    for (const llm::ContentBlock& block : blocks ? *blocks : std::vector<llm::ContentBlock>{}) {
      if (const auto* text = block.get_if<llm::ContentBlock::Text>()) request.prompt = text->text;
      if (const auto* image = block.get_if<llm::ContentBlock::Image>()) request.media_type = image->media_type;
    }
    {
      std::lock_guard hold(mutex);
      requests.push_back(request);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{in_flight};
    llm::LLMResponse response;
    response.text_blocks.push_back(answer(request));
    return response;
  }
};

// The local recognition stand-in: answers from a script by the file's name.
struct LocalSpeechStandIn {
  std::mutex mutex;
  std::vector<std::filesystem::path> calls;
  std::function<std::string(const std::filesystem::path&)> answer = [](const std::filesystem::path& path) {
    return "heard " + path.filename().string();
  };

  LocalSpeechStandIn() {
    detail::set_local_transcribe_for_testing(
        [this](const std::filesystem::path& path, std::chrono::seconds, std::uint64_t, std::stop_token) {
          std::lock_guard hold(mutex);
          calls.push_back(path);
          return answer(path);
        });
  }
  ~LocalSpeechStandIn() { detail::set_local_transcribe_for_testing(std::nullopt); }
};

}  // namespace norva::media::image::test
