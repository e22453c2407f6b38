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
// order: model, messages, max_tokens, tools, tool_choice, stream and
// stream_options (streamed requests only), then `extra`.
struct ChatCompletionsRequest {
  std::string model;
  nlohmann::json messages = nlohmann::json::array();
  std::uint32_t max_tokens = 0;
  std::optional<nlohmann::json> tools;
  std::optional<std::string> tool_choice;
  // The reply comes as an event stream whose last chunk carries the usage.
  bool stream = false;
  // Vendor switches written at the top level (thinking modes).
  std::vector<std::pair<std::string, nlohmann::json>> extra;

  // The body in its wire key order.
  nlohmann::ordered_json serialize() const;
  // The same keys and values as a plain JSON value (keys sorted).
  nlohmann::json to_json() const;
};

// How assistant history is replayed to a vendor, derived from its kind (and,
// for OpenRouter, the routed model's vendor).
struct ChatReplayFlags {
  bool replay_reasoning = false;
  bool deepseek_content = false;
  bool reasoning_on_every_turn = false;
  // OpenRouter: the reasoning_details of a tool-call turn, verbatim.
  bool reasoning_details = false;
  // Qwen refuses a history whose tool-call arguments are not JSON, also
  // through OpenRouter ("qwen/..." ids): such a call goes back with its parsed
  // input ({}), the text as written staying in its result's error.
  bool json_arguments_only = false;
};
ChatReplayFlags chat_replay_flags(ProviderKind kind, std::string_view model = {});

// Qwen's thinking mode answers only streamed calls, so both Qwen kinds stream.
bool chat_completions_streams(ProviderKind kind);
// True where the body switches the vendor's thinking mode on: both Qwen
// kinds, and Kimi models whose id begins with "kimi-k2.6".
bool chat_requests_thinking(ProviderKind kind, std::string_view model);

ChatCompletionsRequest build_chat_completions_request(ProviderKind kind, std::string_view model,
                                                      const std::string& system,
                                                      const std::vector<ChatMessage>& messages,
                                                      const std::vector<ToolDefinition>& tools,
                                                      std::uint32_t max_tokens);

nlohmann::json to_chat_messages(const std::string& system, const std::vector<ChatMessage>& messages,
                                const ChatReplayFlags& flags);
nlohmann::json to_chat_tools(const std::vector<ToolDefinition>& tools);
nlohmann::json to_chat_content_parts(const std::vector<agent::ToolResultBlock>& blocks);

// DeepSeek refuses histories whose tool calls and results do not pair up, and
// a thinking-mode tool call whose reasoning is not sent back; checking first
// gives a clear error without a round trip. A reply without reasoning (no
// thinking mode) needs none. Throws Error with a text that says the request
// was not sent (never a server status).
void validate_tool_history(const std::vector<ChatMessage>& messages);

// Reads a 2xx chat-completions reply body; an empty choice list is an empty
// reply (no text, no tool call). Throws Error for a body that is not a valid
// reply.
LLMResponse parse_chat_completions_response(ProviderKind kind, std::string_view model, std::string_view body);

// Reads a whole 2xx chat-completions event stream: the deltas of the first
// choice put together (content, reasoning_content, and tool calls by their
// index), the finish reason, and the usage of the last chunk that has one.
// Throws Error for a chunk that is not JSON, an error chunk (the vendor's
// error line), or a stream that ends before the reply finished.
LLMResponse parse_chat_completions_stream(ProviderKind kind, std::string_view model, std::string_view body);

}  // namespace norva::llm
