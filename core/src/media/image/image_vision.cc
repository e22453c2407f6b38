#include "media/image/image_vision.h"

#include <algorithm>

#include <fmt/format.h>

#include "media/image/image_grid.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::media::image {
namespace {

constexpr std::string_view kVisionSystem = "You describe images concisely and only state visible evidence.";
constexpr std::uint32_t kGridCell = 512;
constexpr std::uint32_t kSingleImageTokens = 180;

llm::LLMResponse ask_about_image(const VisionMedia& media, std::string prompt, std::string base64,
                                 std::string media_type, std::uint32_t max_tokens, std::stop_token stop) {
  std::vector<llm::ContentBlock> blocks;
  blocks.push_back({llm::ContentBlock::Text{std::move(prompt)}});
  blocks.push_back({llm::ContentBlock::Image{std::move(base64), std::move(media_type)}});
  std::vector<llm::ChatMessage> messages{llm::ChatMessage::user(std::move(blocks))};
  return media.provider->complete(std::string(kVisionSystem), messages, {}, max_tokens, std::move(stop));
}

std::string joined_text(const llm::LLMResponse& response) {
  std::string text;
  for (std::size_t i = 0; i < response.text_blocks.size(); ++i) {
    if (i > 0) text += '\n';
    text += response.text_blocks[i];
  }
  return text;
}

void record(const VisionMedia& media, std::string_view stage, std::chrono::steady_clock::time_point started) {
  if (media.record_stage) media.record_stage(stage, std::chrono::steady_clock::now() - started);
}

[[noreturn]] void no_provider() { throw Error("No agent LLM provider was provided for image vision"); }

}  // namespace

std::string describe_image_with_vision(const VisionMedia& media, std::string_view bytes, std::string_view prompt,
                                       std::uint32_t max_tokens, std::stop_token stop) {
  if (!media.vision_enabled) throw Error("Vision is disabled");
  if (!media.provider) no_provider();
  if (bytes.empty()) return "";
  auto started = std::chrono::steady_clock::now();
  llm::LLMResponse response = ask_about_image(media, std::string(prompt), crypto::base64_encode(bytes),
                                              image_media_type(bytes), max_tokens, std::move(stop));
  record(media, "vision_image", started);
  return std::string(unicode::trim_white_space(joined_text(response)));
}

std::uint32_t grid_max_tokens(std::size_t count) {
  auto tokens = static_cast<std::uint32_t>(std::min<std::size_t>(count, 1u << 20) * kSingleImageTokens);
  if (tokens < 361) tokens = 360;
  return std::min<std::uint32_t>(tokens, 1024);
}

std::vector<std::string> describe_image_grid(const VisionMedia& media, const std::vector<std::string_view>& images,
                                             std::stop_token stop) {
  const std::size_t n = images.size();
  std::optional<std::string> grid = compose_image_grid(images, kGridCell);
  if (!grid) return std::vector<std::string>(n);
  if (!media.provider) no_provider();
  auto started = std::chrono::steady_clock::now();
  std::string prompt = fmt::format(
      "This is a 2-column grid combining {0} separate Xiaohongshu note images, numbered left-to-right then "
      "top-to-bottom (image 1 = top-left). Each cell may be letterboxed with white padding. Describe EACH image "
      "separately, focusing on concrete visible facts (text, products, layout). Reply with exactly {0} lines, each "
      "beginning with its number and a colon, e.g.\n"
      "1: <description of image 1>\n"
      "2: <description of image 2>\n"
      "Do not merge images or add extra commentary.",
      n);
  llm::LLMResponse response =
      ask_about_image(media, std::move(prompt), crypto::base64_encode(*grid), "image/jpeg", grid_max_tokens(n),
                      std::move(stop));
  record(media, "vision_grid", started);
  return parse_numbered_descriptions(joined_text(response), n);
}

DescribedChunk describe_image_chunk(const VisionMedia& media, std::counting_semaphore<>& permits,
                                    std::vector<std::size_t> positions, const std::vector<std::string_view>& images,
                                    std::stop_token stop) {
  permits.acquire();
  struct Release {
    std::counting_semaphore<>& permits;
    ~Release() { permits.release(); }
  } release{permits};
  DescribedChunk chunk{std::move(positions), std::vector<std::string>{}};
  try {
    if (images.size() == 1) {
      chunk.outcome = std::vector<std::string>{
          describe_image_with_vision(media, images[0], kNoteImagePrompt, kSingleImageTokens, std::move(stop))};
    } else {
      chunk.outcome = describe_image_grid(media, images, std::move(stop));
    }
  } catch (const Error& e) {
    chunk.outcome = std::string(e.what());
  }
  return chunk;
}

}  // namespace norva::media::image
