#include "agent/llm/types.h"

#include <fmt/format.h>

#include "agent/llm/record_reader.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::llm {

namespace {

constexpr std::string_view kResponseRecord = "struct LLMResponse";
constexpr std::string_view kToolCallRecord = "struct ToolCall";
constexpr std::string_view kThinkingRecord = "struct ThinkingBlock";

std::vector<std::string> string_list(const nlohmann::json& value, std::string_view key) {
  if (!value.is_array()) record::fail_type(value, kResponseRecord, key, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(record::as_string(item, kResponseRecord, key));
  return out;
}

template <typename T>
std::vector<T> record_list(const nlohmann::json& value, std::string_view key) {
  if (!value.is_array()) record::fail_type(value, kResponseRecord, key, "a sequence");
  std::vector<T> out;
  for (const auto& item : value) out.push_back(T::deserialize(item));
  return out;
}

std::vector<nlohmann::json> any_list(const nlohmann::json& value, std::string_view key) {
  if (!value.is_array()) record::fail_type(value, kResponseRecord, key, "a sequence");
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

}  // namespace

std::vector<ContentBlock> MessageContent::to_blocks() const {
  if (const auto* text = std::get_if<std::string>(&value)) return {ContentBlock::Text{*text}};
  return std::get<std::vector<ContentBlock>>(value);
}

// ---- ToolCall ----

nlohmann::json ToolCall::serialize() const {
  nlohmann::json out{{"id", id}, {"input", input}, {"name", name}};
  if (raw_arguments) out["raw_arguments"] = *raw_arguments;
  return out;
}

ToolCall ToolCall::deserialize(const nlohmann::json& value) {
  using namespace record;
  ToolCall call;
  if (value.is_array()) {
    if (value.size() != 3) fail_length(value.size(), kToolCallRecord, 3);
    call.id = as_string(value[0], kToolCallRecord, "id");
    call.name = as_string(value[1], kToolCallRecord, "name");
    call.input = value[2];
    return call;
  }
  require_object(value, kToolCallRecord);
  call.id = as_string(required(value, kToolCallRecord, "id"), kToolCallRecord, "id");
  call.name = as_string(required(value, kToolCallRecord, "name"), kToolCallRecord, "name");
  call.input = required(value, kToolCallRecord, "input");
  if (const auto* raw = optional(value, "raw_arguments")) {
    call.raw_arguments = as_string(*raw, kToolCallRecord, "raw_arguments");
  }
  return call;
}

// ---- ThinkingBlock ----

nlohmann::json ThinkingBlock::serialize() const {
  nlohmann::json out{{"signature", signature}, {"thinking", thinking}};
  if (redacted_data) out["redacted_data"] = *redacted_data;
  return out;
}

ThinkingBlock ThinkingBlock::deserialize(const nlohmann::json& value) {
  using namespace record;
  ThinkingBlock block;
  if (value.is_array()) {
    if (value.size() != 2) fail_length(value.size(), kThinkingRecord, 2);
    block.thinking = as_string(value[0], kThinkingRecord, "thinking");
    block.signature = as_string(value[1], kThinkingRecord, "signature");
    return block;
  }
  require_object(value, kThinkingRecord);
  block.thinking = as_string(required(value, kThinkingRecord, "thinking"), kThinkingRecord, "thinking");
  block.signature = as_string(required(value, kThinkingRecord, "signature"), kThinkingRecord, "signature");
  if (const auto* data = optional(value, "redacted_data")) {
    block.redacted_data = as_string(*data, kThinkingRecord, "redacted_data");
  }
  return block;
}

// ---- StopReason ----

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::ToolUse: return "tool_use";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::Other: return "other";
  }
  return "other";
}

nlohmann::json serialize_stop_reason(StopReason reason) { return std::string(stop_reason_name(reason)); }

StopReason deserialize_stop_reason(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    throw Error(fmt::format("invalid type: {}, expected enum StopReason", record::describe_type(value)));
  }
  for (auto reason : {StopReason::EndTurn, StopReason::ToolUse, StopReason::MaxTokens, StopReason::Other}) {
    if (name == stop_reason_name(reason)) return reason;
  }
  throw Error(fmt::format("unknown variant `{}`, expected one of `end_turn`, `tool_use`, `max_tokens`, `other`",
                          name));
}

// ---- LLMResponse ----

nlohmann::json LLMResponse::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  if (provider_usage) out["provider_usage"] = *provider_usage;
  out["reasoning_content"] = reasoning_content;
  if (!reasoning_details.empty()) out["reasoning_details"] = nlohmann::json(reasoning_details);
  out["reasoning_items"] = nlohmann::json(reasoning_items);
  out["stop_reason"] = serialize_stop_reason(stop_reason);
  out["text_blocks"] = text_blocks;
  nlohmann::json thinking = nlohmann::json::array();
  for (const auto& block : thinking_blocks) thinking.push_back(block.serialize());
  out["thinking_blocks"] = std::move(thinking);
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& call : tool_calls) calls.push_back(call.serialize());
  out["tool_calls"] = std::move(calls);
  out["usage"] = usage.to_json();
  if (!block_order.empty()) out["block_order"] = block_order;
  return out;
}

LLMResponse LLMResponse::from_record(const nlohmann::json& value) {
  using namespace record;
  LLMResponse response;
  if (value.is_array()) {
    if (value.size() < 6 || value.size() > 8) fail_length(value.size(), kResponseRecord, 8);
    response.text_blocks = string_list(value[0], "text_blocks");
    response.tool_calls = record_list<ToolCall>(value[1], "tool_calls");
    response.stop_reason = deserialize_stop_reason(value[2]);
    response.usage = TokenUsage::from_json(value[3]);
    if (!value[4].is_null()) response.provider_usage = value[4];
    response.reasoning_content = as_string(value[5], kResponseRecord, "reasoning_content");
    if (value.size() > 6) response.thinking_blocks = record_list<ThinkingBlock>(value[6], "thinking_blocks");
    if (value.size() > 7) response.reasoning_items = any_list(value[7], "reasoning_items");
    return response;
  }
  require_object(value, kResponseRecord);
  response.text_blocks = string_list(required(value, kResponseRecord, "text_blocks"), "text_blocks");
  response.tool_calls = record_list<ToolCall>(required(value, kResponseRecord, "tool_calls"), "tool_calls");
  response.stop_reason = deserialize_stop_reason(required(value, kResponseRecord, "stop_reason"));
  response.usage = TokenUsage::from_json(required(value, kResponseRecord, "usage"));
  if (const auto* provider_usage = optional(value, "provider_usage")) response.provider_usage = *provider_usage;
  response.reasoning_content =
      as_string(required(value, kResponseRecord, "reasoning_content"), kResponseRecord, "reasoning_content");
  if (auto it = value.find("thinking_blocks"); it != value.end()) {
    response.thinking_blocks = record_list<ThinkingBlock>(*it, "thinking_blocks");
  }
  if (auto it = value.find("reasoning_items"); it != value.end()) {
    response.reasoning_items = any_list(*it, "reasoning_items");
  }
  if (auto it = value.find("reasoning_details"); it != value.end()) {
    response.reasoning_details = any_list(*it, "reasoning_details");
  }
  if (auto it = value.find("block_order"); it != value.end()) {
    response.block_order = string_list(*it, "block_order");
  }
  return response;
}

LLMResponse LLMResponse::deserialize(std::string_view bytes) { return from_record(json::parse_strict(bytes)); }

std::vector<std::string> content_texts_for_trace(const std::vector<agent::ToolResultBlock>& blocks) {
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<agent::TextBlock>(&block)) {
      out.push_back(text->text);
    } else {
      out.push_back("[image " + std::get<agent::ImageBlock>(block).media_type + " omitted]");
    }
  }
  return out;
}

}  // namespace norva::llm
