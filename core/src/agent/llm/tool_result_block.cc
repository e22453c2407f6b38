#include "agent/llm/tool_result_block.h"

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

namespace {

// The member of one case, named the way every reader of these records
// reports it.
std::string required_string(const nlohmann::json& j, const char* key, const char* variant) {
  const auto it = j.find(key);
  if (it == j.end()) {
    throw Error(fmt::format("invalid tool result block: missing field `{}` of struct variant {}", key, variant));
  }
  if (!it->is_string()) {
    throw Error(fmt::format("invalid tool result block: `{}` of struct variant {} must be a string", key, variant));
  }
  return it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& j, ToolResultBlock& block) {
  if (!j.is_object()) {
    throw Error("invalid tool result block: expected internally tagged enum ToolResultBlock");
  }
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) {
    throw Error("invalid tool result block: missing field `type` of internally tagged enum ToolResultBlock");
  }
  if (*type == "text") {
    block = TextBlock{required_string(j, "text", "ToolResultBlock::Text")};
    return;
  }
  if (*type == "image") {
    block = ImageBlock{required_string(j, "data", "ToolResultBlock::Image"),
                       required_string(j, "media_type", "ToolResultBlock::Image")};
    return;
  }
  throw Error(fmt::format(
      "invalid tool result block: unknown variant `{}` of internally tagged enum ToolResultBlock, "
      "expected `text` or `image`",
      type->get<std::string>()));
}

}  // namespace norva::agent
