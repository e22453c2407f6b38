#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/usage.h"
#include "agent/llm/tool_result_block.h"

namespace norva::llm {

// One item of a conversation message. The variant order is fixed:
// Text, Image, Reasoning, Thinking, ReasoningItem, ToolUse, ToolResult.
struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string data;  // base64 of the image bytes, no prefix
    std::string media_type;
    bool operator==(const Image&) const = default;
  };
  // Plain reasoning text of a reply that brought no signed thinking and no
  // reasoning items. `details` holds the structured reasoning entries of a
  // vendor that asks for them back verbatim (OpenRouter's reasoning_details),
  // empty for every other vendor.
  struct Reasoning {
    std::string text;
    std::vector<nlohmann::json> details;
    bool operator==(const Reasoning&) const = default;
  };
  // A signed thinking block, sent back unchanged; with `redacted_data` it is
  // a redacted thinking block (encrypted, no text), sent back as received.
  struct Thinking {
    std::string thinking;
    std::string signature;
    std::optional<std::string> redacted_data;
    bool operator==(const Thinking&) const = default;
  };
  // A Responses reasoning output item, kept verbatim (encrypted content too).
  struct ReasoningItem {
    nlohmann::json item;
    bool operator==(const ReasoningItem&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    // The arguments text as the model wrote it, when it was not valid JSON;
    // replayed instead of `input` so the history keeps what was written.
    std::optional<std::string> raw_arguments;
    bool operator==(const ToolUse&) const = default;
  };
  // The result of the tool call whose id is tool_use_id; no error flag.
  struct ToolResult {
    std::string tool_use_id;
    std::vector<agent::ToolResultBlock> content;
    bool operator==(const ToolResult&) const = default;
  };

  using Value = std::variant<Text, Image, Reasoning, Thinking, ReasoningItem, ToolUse, ToolResult>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  ContentBlock(T&& block) : value(std::forward<T>(block)) {}  // NOLINT: implicit by design

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ContentBlock&) const = default;
};

enum class MessageRole { User, Assistant };

// Plain text or an ordered list of blocks. Converters only use to_blocks().
struct MessageContent {
  std::variant<std::string, std::vector<ContentBlock>> value;

  static MessageContent text(std::string text) { return {std::move(text)}; }
  static MessageContent blocks(std::vector<ContentBlock> blocks) { return {std::move(blocks)}; }

  // Text becomes one Text block (also when empty); Blocks is copied.
  std::vector<ContentBlock> to_blocks() const;

  bool operator==(const MessageContent&) const = default;
};

// One message of a conversation. There is no system role (the system prompt
// is a separate argument) and no tool role (results travel in user messages).
struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;

  static ChatMessage user(std::string text) { return {MessageRole::User, MessageContent::text(std::move(text))}; }
  static ChatMessage user(std::vector<ContentBlock> blocks) {
    return {MessageRole::User, MessageContent::blocks(std::move(blocks))};
  }
  static ChatMessage assistant(std::string text) {
    return {MessageRole::Assistant, MessageContent::text(std::move(text))};
  }
  static ChatMessage assistant(std::vector<ContentBlock> blocks) {
    return {MessageRole::Assistant, MessageContent::blocks(std::move(blocks))};
  }

  bool operator==(const ChatMessage&) const = default;
};

// A tool offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // a JSON Schema object

  bool operator==(const ToolDefinition&) const = default;
};

// A tool call requested by the model. Where the wire carried arguments that
// were not valid JSON, `input` is an empty object and `raw_arguments` holds
// the text as written: such a call is answered with an error, never run.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
  std::optional<std::string> raw_arguments;

  bool operator==(const ToolCall&) const = default;

  // {"id", "input", "name"}, and "raw_arguments" when present.
  nlohmann::json serialize() const;
  // Object or positional [id, name, input]; throws Error naming "struct ToolCall".
  static ToolCall deserialize(const nlohmann::json& value);
};

// A signed thinking block (Anthropic); signature empty when none was sent.
// A redacted thinking block has no text and carries its encrypted `data`.
struct ThinkingBlock {
  std::string thinking;
  std::string signature;
  std::optional<std::string> redacted_data;

  bool operator==(const ThinkingBlock&) const = default;

  // {"signature", "thinking"}, and "redacted_data" when present.
  nlohmann::json serialize() const;
  // Object or positional [thinking, signature]; throws Error naming "struct ThinkingBlock".
  static ThinkingBlock deserialize(const nlohmann::json& value);
};

enum class StopReason { EndTurn, ToolUse, MaxTokens, Other };

// "end_turn", "tool_use", "max_tokens", "other".
std::string_view stop_reason_name(StopReason reason);
nlohmann::json serialize_stop_reason(StopReason reason);
// Takes the name, or an object holding the name as its only key with null as
// its value. Throws Error for anything else.
StopReason deserialize_stop_reason(const nlohmann::json& value);

// One model reply, provider-neutral.
struct LLMResponse {
  std::vector<std::string> text_blocks;
  std::vector<ToolCall> tool_calls;
  StopReason stop_reason = StopReason::EndTurn;
  TokenUsage usage;
  // The provider's own usage object as received (kept for the record).
  std::optional<nlohmann::json> provider_usage;
  std::string reasoning_content;
  std::vector<ThinkingBlock> thinking_blocks;     // Anthropic only
  std::vector<nlohmann::json> reasoning_items;    // Responses only
  std::vector<nlohmann::json> reasoning_details;  // OpenRouter only, verbatim
  // The kinds of the reply's blocks in the order they came ("thinking" for a
  // thinking or redacted thinking block, "text", "tool_use"), where the order
  // must be kept on replay (Anthropic interleaves thinking between tool
  // calls); empty elsewhere. The n-th entry of a kind is the n-th item of its
  // list.
  std::vector<std::string> block_order;

  bool operator==(const LLMResponse&) const = default;

  // The record object; keys come out in ascending order. "provider_usage"
  // only when present (a present JSON null is written as null and reads back
  // absent); "reasoning_details" and "block_order" only when not empty.
  nlohmann::json serialize() const;
  // Reads a record object (or its positional array form). Unknown keys are
  // ignored. Throws Error naming the offending key or "struct LLMResponse".
  static LLMResponse from_record(const nlohmann::json& value);
  // Reads the bytes of exactly one JSON value (duplicate keys refused).
  static LLMResponse deserialize(std::string_view bytes);
};

// One string per tool-result block for traces: text unchanged, an image as
// "[image <media type> omitted]".
std::vector<std::string> content_texts_for_trace(const std::vector<agent::ToolResultBlock>& blocks);

}  // namespace norva::llm
