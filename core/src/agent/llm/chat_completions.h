#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/provider_kind.h"
#include "agent/llm/types.h"

namespace norva::llm {

// The body of a chat-completions request. Top-level keys go out in this
// order: model, messages, max_tokens, tools, tool_choice, then `extra`.
struct ChatCompletionsRequest {
  std::string model;
  nlohmann::json messages = nlohmann::json::array();
  std::uint32_t max_tokens = 0;
  std::optional<nlohmann::json> tools;
  std::optional<std::string> tool_choice;
  // Vendor switches written at the top level (thinking modes).
  std::vector<std::pair<std::string, nlohmann::json>> extra;

  // The body in its wire key order.
  nlohmann::ordered_json serialize() const;
  // The same keys and values as a plain JSON value (keys sorted).
  nlohmann::json to_json() const;
};

// How assistant history is replayed to a vendor, derived from its kind.
struct ChatReplayFlags {
  bool replay_reasoning = false;
  bool deepseek_content = false;
  bool reasoning_on_every_turn = false;
};
ChatReplayFlags chat_replay_flags(ProviderKind kind);

ChatCompletionsRequest build_chat_completions_request(ProviderKind kind, std::string_view model,
                                                      const std::string& system,
                                                      const std::vector<ChatMessage>& messages,
                                                      const std::vector<ToolDefinition>& tools,
                                                      std::uint32_t max_tokens);

nlohmann::json to_chat_messages(const std::string& system, const std::vector<ChatMessage>& messages,
                                const ChatReplayFlags& flags);
nlohmann::json to_chat_tools(const std::vector<ToolDefinition>& tools);
nlohmann::json to_chat_content_parts(const std::vector<agent::ToolResultBlock>& blocks);

// DeepSeek refuses histories whose tool calls and results do not pair up or
// whose tool calls lack reasoning; checking first gives a clear error without
// a round trip. Throws Error with the vendor-style text.
void validate_tool_history(const std::vector<ChatMessage>& messages);

// Reads a 2xx chat-completions reply body. Throws Error for a body that is not
// a valid reply ("response had no choices" for an empty choice list).
LLMResponse parse_chat_completions_response(ProviderKind kind, std::string_view model, std::string_view body);

}  // namespace norva::llm
