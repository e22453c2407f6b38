#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/image/image_vision.h"
#include "media/ocr/ocr_image.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::media::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A provider that records each request and answers from a script.
class VisionFakeProvider : public llm::LlmProvider {
 public:
  struct Request {
    std::string system;
    std::vector<llm::ChatMessage> messages;
    std::size_t tools = 0;
    std::uint32_t max_tokens = 0;
  };
  std::function<llm::LLMResponse(const Request&)> answer;
  mutable std::mutex mutex;
  mutable std::vector<Request> requests;
  mutable std::atomic<int> in_flight = 0, most_in_flight = 0;

  std::string label() const override { return "fake:vision"; }
  std::string provider_name() const override { return "fake"; }
  std::string model() const override { return "vision"; }
  nlohmann::json request_body(const std::string&, const std::vector<llm::ChatMessage>&,
                              const std::vector<llm::ToolDefinition>&, std::uint32_t) const override {
    return {};
  }
  llm::LLMResponse complete(const std::string& system, const std::vector<llm::ChatMessage>& messages,
                            const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens,
                            std::stop_token) const override {
    int now = ++in_flight;
    most_in_flight = std::max(most_in_flight.load(), now);
    Request request{system, messages, tools.size(), max_tokens};
    {
      std::lock_guard hold(mutex);
      requests.push_back(request);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --in_flight;
    return answer(request);
  }
};

llm::LLMResponse vision_reply(std::vector<std::string> blocks) {
  llm::LLMResponse response;
  response.text_blocks = std::move(blocks);
  return response;
}

std::string vision_png(std::uint32_t w, std::uint32_t h) {
  runtime::RgbImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90)};
  return runtime::encode_png(image);
}

const llm::ContentBlock& vision_block(const VisionFakeProvider::Request& request, std::size_t i) {
  return std::get<std::vector<llm::ContentBlock>>(request.messages.at(0).content.value).at(i);
}

TEST(ImageVisionTest, OneImageIsSentAsItIsWithTheNotePrompt) {
  auto provider = std::make_shared<VisionFakeProvider>();
  provider->answer = [](const auto&) { return vision_reply({"  A red mug", "on a desk \n"}); };
  std::vector<std::string> stages;
  VisionMedia media{true, provider, [&](std::string_view stage, auto) { stages.emplace_back(stage); }};
  std::string png = vision_png(4, 4);
  EXPECT_EQ(describe_image_with_vision(media, png, kNoteImagePrompt, 180, kNoStop), "A red mug\non a desk");
  ASSERT_EQ(provider->requests.size(), 1u);
  const auto& request = provider->requests[0];
  EXPECT_EQ(request.system, "You describe images concisely and only state visible evidence.");
  EXPECT_EQ(request.max_tokens, 180u);
  EXPECT_EQ(request.tools, 0u);
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(std::get<llm::ContentBlock::Text>(vision_block(request, 0).value).text, kNoteImagePrompt);
  const auto& image = std::get<llm::ContentBlock::Image>(vision_block(request, 1).value);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.data, crypto::base64_encode(png));
  EXPECT_THAT(stages, ElementsAre("vision_image"));

  EXPECT_EQ(describe_image_with_vision(media, "", kNoteImagePrompt, 180, kNoStop), "");
  EXPECT_EQ(provider->requests.size(), 1u);
  media.provider = nullptr;
  EXPECT_THAT([&] { describe_image_with_vision(media, png, "x", 1, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("No agent LLM provider was provided for image vision")));
  media.vision_enabled = false;
  EXPECT_THAT([&] { describe_image_with_vision(media, png, "x", 1, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("Vision is disabled")));
}

TEST(ImageVisionTest, AGridIsDescribedInOneRequestAndSplitByNumber) {
  auto provider = std::make_shared<VisionFakeProvider>();
  provider->answer = [](const auto&) { return vision_reply({"1: first", "2: second"}); };
  std::vector<std::string> stages;
  VisionMedia media{true, provider, [&](std::string_view stage, auto) { stages.emplace_back(stage); }};
  std::string a = vision_png(8, 8), b = vision_png(16, 4);
  EXPECT_THAT(describe_image_grid(media, {a, b}, kNoStop), ElementsAre("first", "second"));
  ASSERT_EQ(provider->requests.size(), 1u);
  const auto& request = provider->requests[0];
  EXPECT_EQ(request.max_tokens, 360u);
  const std::string& prompt = std::get<llm::ContentBlock::Text>(vision_block(request, 0).value).text;
  EXPECT_THAT(prompt, StartsWith("This is a 2-column grid combining 2 separate Xiaohongshu note images"));
  EXPECT_THAT(prompt, HasSubstr("Reply with exactly 2 lines"));
  const auto& image = std::get<llm::ContentBlock::Image>(vision_block(request, 1).value);
  EXPECT_EQ(image.media_type, "image/jpeg");
  runtime::RgbImage grid = runtime::decode_ocr_image(crypto::base64_decode(image.data));
  EXPECT_EQ(grid.width, 1024u);
  EXPECT_EQ(grid.height, 512u);
  EXPECT_THAT(stages, ElementsAre("vision_grid"));

  // Nothing readable: empty descriptions, no request, even without a provider.
  media.provider = nullptr;
  EXPECT_THAT(describe_image_grid(media, {"x", "y", "z", "w"}, kNoStop), ElementsAre("", "", "", ""));
  EXPECT_EQ(provider->requests.size(), 1u);

  const std::pair<std::size_t, std::uint32_t> tokens[] = {{2, 360}, {3, 540}, {4, 720}, {5, 900}, {6, 1024}, {40, 1024}};
  for (auto [count, limit] : tokens) EXPECT_EQ(grid_max_tokens(count), limit) << count;
}

TEST(ImageVisionTest, ChunksShareFourPermitsAndKeepTheirOwnErrors) {
  auto provider = std::make_shared<VisionFakeProvider>();
  provider->answer = [](const VisionFakeProvider::Request& request) -> llm::LLMResponse {
    if (request.max_tokens == 180) throw Error("model overloaded");
    return vision_reply({"1: a", "2: b", "3: c", "4: d"});
  };
  VisionMedia media{true, provider, nullptr};
  std::counting_semaphore<> permits(4);
  std::string png = vision_png(8, 8);
  std::vector<std::string_view> four(4, png), one(1, png);
  std::vector<DescribedChunk> chunks(9);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < 9; ++c) {
    threads.emplace_back([&, c] {
      bool single = c == 8;
      chunks[c] = describe_image_chunk(media, permits, single ? std::vector<std::size_t>{c * 4} : std::vector<std::size_t>{c * 4, c * 4 + 1, c * 4 + 2, c * 4 + 3},
                                       single ? one : four, kNoStop);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(provider->most_in_flight.load(), 4);
  for (std::size_t c = 0; c < 8; ++c) {
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(chunks[c].outcome)) << c;
    EXPECT_THAT(std::get<std::vector<std::string>>(chunks[c].outcome), ElementsAre("a", "b", "c", "d"));
  }
  EXPECT_EQ(std::get<std::string>(chunks[8].outcome), "model overloaded");
  EXPECT_THAT(chunks[8].positions, ElementsAre(32u));
}

}  // namespace
}  // namespace norva::media::image
