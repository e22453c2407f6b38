#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/tool_result_block.h"

// Bringing tool output under a character limit for the model. The full
// output always stays in the run directory; every cut leaves a marker.
// All limits count Unicode scalar values.
namespace norva::agent {

inline constexpr std::string_view kTruncatedMarker = "... [truncated]";

// Trims white space at both ends; a trimmed text longer than `n` characters
// becomes its first `n` characters followed by "... [truncated]".
std::string truncate_chars(std::string_view text, std::size_t n);

// No trimming; a text longer than `n` characters becomes its first `n`
// characters followed by "\n... [truncated]".
std::string truncate_output_text(std::string_view text, std::size_t n);

// Caps every `ocr_text` member (a string, or an array of strings sharing one
// budget) at 1000 characters. True when something was cut.
bool cap_ocr_text(nlohmann::json& value);

// Replaces the value of every `top_comments` member by a note that the full
// data is in the run artifact. True when a member was replaced.
bool omit_top_comments(nlohmann::json& value);

// A bounded copy: strings at 320 characters (a `content` string at
// `content_limit`), arrays at 5 items plus a count of the dropped ones,
// objects at 16 members chosen by a priority list.
nlohmann::json compact_json_value(const nlohmann::json& value, std::size_t content_limit);

// Fits a tool's output text under `limit` characters: JSON is shrunk in
// stages (OCR text, comment threads, generic compaction) before being cut.
std::string fit_tool_output(std::string_view text, std::size_t limit);

// The result blocks as the trace records them: text blocks whole, image
// blocks with their media type only.
nlohmann::json tool_result_blocks_json(const std::vector<ToolResultBlock>& blocks);

}  // namespace norva::agent
