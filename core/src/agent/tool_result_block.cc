#include "agent/tool_result_block.h"

#include <fmt/format.h>

#include "util/error.h"

namespace norva::agent {

ToolResultBlock text_block(std::string text) { return TextBlock{std::move(text)}; }

ToolResultBlock image_block(std::string data, std::string media_type) {
  return ImageBlock{std::move(data), std::move(media_type)};
}

void to_json(nlohmann::json& j, const ToolResultBlock& block) {
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    j = {{"type", "text"}, {"text", text->text}};
  } else {
    const auto& image = std::get<ImageBlock>(block);
    j = {{"type", "image"}, {"data", image.data}, {"media_type", image.media_type}};
  }
}

void from_json(const nlohmann::json& j, ToolResultBlock& block) {
  const auto type = j.is_object() && j.contains("type") && j["type"].is_string()
                        ? j["type"].get<std::string>()
                        : std::string();
  try {
    if (type == "text") {
      block = TextBlock{j.at("text").get<std::string>()};
      return;
    }
    if (type == "image") {
      block = ImageBlock{j.at("data").get<std::string>(), j.at("media_type").get<std::string>()};
      return;
    }
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("invalid tool result block: {}", e.what()));
  }
  throw Error(fmt::format("invalid tool result block: unknown type \"{}\"", type));
}

}  // namespace norva::agent
