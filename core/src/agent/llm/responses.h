#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/provider_kind.h"
#include "agent/llm/types.h"
#include "agent/llm/usage.h"

namespace norva::llm {

// The body of a Responses request (OpenAI, with an API key or a Codex login).
struct ResponsesRequest {
  std::string model;
  std::string instructions;
  nlohmann::json input = nlohmann::json::array();
  std::optional<nlohmann::json> tools;
  std::optional<std::string> tool_choice;
  bool parallel_tool_calls = true;
  bool stream = true;
  bool store = false;
  std::optional<std::uint32_t> max_output_tokens;  // API keys only
  std::optional<nlohmann::json> reasoning;         // reasoning models only
  std::optional<nlohmann::json> include;           // with `reasoning`

  // The body in its wire key order (model, instructions, input, tools, ...).
  nlohmann::ordered_json serialize() const;
  // The same keys and values as a plain JSON value (keys sorted).
  nlohmann::json to_json() const;
};

enum class ResponsesAuth { ApiKey, CodexLogin };

// Names that take the reasoning switches: gpt-5*, o1*, o3*, o4*, never "-chat".
bool is_reasoning_model(std::string_view model);

ResponsesRequest build_responses_request(std::string_view model, ResponsesAuth auth, const std::string& system,
                                         const std::vector<ChatMessage>& messages,
                                         const std::vector<ToolDefinition>& tools, std::uint32_t max_output_tokens);

nlohmann::json to_responses_input(const std::vector<ChatMessage>& messages);
nlohmann::json to_responses_tools(const std::vector<ToolDefinition>& tools);
// One string per block: its text, or the image as a data URL.
std::vector<std::string> tool_result_output_texts(const std::vector<agent::ToolResultBlock>& blocks);

// Reads a whole Responses event stream (server-sent events; LF or CRLF line
// ends). Throws Error for a failed stream or an "error" event (the error line
// under "openai" with an API key, "openai-codex" with a Codex login), a data
// line that is not JSON or a stream without "response.completed". A response
// cut off at the output token limit comes back with StopReason::MaxTokens.
// The cost is attached only with an API key.
LLMResponse parse_codex_responses_stream(std::string_view body, ProviderKind kind, std::string_view model,
                                         ResponsesAuth auth);

}  // namespace norva::llm
