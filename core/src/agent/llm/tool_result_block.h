#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// Tools produce these blocks and model messages carry them, so they sit with
// the model types, below the agent layer, while keeping the agent namespace.
namespace norva::agent {

// One item of a tool result's content. Its JSON record is tagged by "type":
//   {"type":"text","text":"..."}
//   {"type":"image","data":"<base64, no prefix>","media_type":"image/png"}
struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  std::string data;        // base64 of the image bytes, no "data:" prefix
  std::string media_type;  // "image/png", "image/jpeg", ...
  bool operator==(const ImageBlock&) const = default;
};
using ToolResultBlock = std::variant<TextBlock, ImageBlock>;

ToolResultBlock text_block(std::string text);
ToolResultBlock image_block(std::string data, std::string media_type);

void to_json(nlohmann::json& j, const ToolResultBlock& block);
// Throws Error for a record whose "type" is neither "text" nor "image" or
// whose members are missing.
void from_json(const nlohmann::json& j, ToolResultBlock& block);

}  // namespace norva::agent
