#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/tool_result_block.h"
#include "util/coded.h"

namespace norva::agent {

// What one tool call gives back to the model.
struct ToolResult {
  std::vector<ToolResultBlock> content;
  // A failed call: the loop does not count it as a success of the operation.
  bool is_error = false;
  // Why a failed call failed, in a few words, for the run's record and the
  // person's view of the activity; the model reads the content.
  std::optional<std::string> failure;
  // The failure as the window words it (util/coded.h), when all of it has a
  // code; a CodedError the tool throws gives its own.
  std::optional<Coded> failure_coded;
  // The notes the content holds for the person too (a folder not shared, the
  // run's write bound), each as the model reads it (a shell answer holds it
  // in brackets) and as a code: the window says them after the call's row,
  // in its language, a note that also ends `failure` once.
  std::vector<CodedText> notes;

  bool operator==(const ToolResult&) const = default;

  static ToolResult text(std::string text, bool is_error = false);
  // A failed call with one text block.
  static ToolResult error(std::string text);
};

// The standard result of a tool that answers with JSON: one text block with
// the value pretty-printed (two-space indent). An object reports failure when
// its `ok` or `success` is false, or its `status` is "error" or "failed"
// (ASCII case ignored).
ToolResult tool_result_json(const nlohmann::json& value);

// The required string argument `name`, trimmed. Throws Error
// "missing required argument: <name>" when it is absent, not a string or blank.
std::string missing_required_argument(const nlohmann::json& arguments, std::string_view name);

}  // namespace norva::agent
