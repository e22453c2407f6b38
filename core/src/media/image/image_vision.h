#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/llm/provider.h"

namespace norva::media::image {

// What image description needs of the media processor of a tool call: the
// vision switch, the agent's provider (may be empty) and the stage timings.
struct VisionMedia {
  bool vision_enabled = true;
  llm::LlmProviderHandle provider;
  std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)> record_stage;
};

inline constexpr std::string_view kNoteImagePrompt =
    "Describe this Xiaohongshu image for the note. Focus on concrete visible facts.";

// One image described by the model in one request. Throws Error.
std::string describe_image_with_vision(const VisionMedia& media, std::string_view bytes, std::string_view prompt,
                                       std::uint32_t max_tokens, std::stop_token stop);

// Two or more images described in one request over a composed grid; one
// description per image. Throws Error.
std::vector<std::string> describe_image_grid(const VisionMedia& media, const std::vector<std::string_view>& images,
                                             std::stop_token stop);

// The maximum output tokens of a grid of `count` images.
std::uint32_t grid_max_tokens(std::size_t count);

// One chunk of up to four images, under one permit of the call's pool: the
// positions with their descriptions, or the error text.
struct DescribedChunk {
  std::vector<std::size_t> positions;
  std::variant<std::vector<std::string>, std::string> outcome;  // descriptions or error
};
DescribedChunk describe_image_chunk(const VisionMedia& media, std::counting_semaphore<>& permits,
                                    std::vector<std::size_t> positions, const std::vector<std::string_view>& images,
                                    std::stop_token stop);

}  // namespace norva::media::image
