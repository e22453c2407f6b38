#include "agent/llm/anthropic.h"

#include "agent/llm/api_error.h"
#include "agent/llm/catalogue.h"
#include "agent/llm/credentials.h"
#include "agent/llm/record_reader.h"
#include "agent/llm/text_util.h"
#include "agent/llm/usage.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::llm {

namespace {

constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

const nlohmann::json& cache_marker() {
  static const nlohmann::json marker = {{"type", "ephemeral"}};
  return marker;
}

nlohmann::json base64_source(const std::string& media_type, const std::string& data) {
  return {{"type", "base64"}, {"media_type", media_type}, {"data", data}};
}

std::optional<nlohmann::json> encode_block(const ContentBlock& block) {
  if (const auto* text = block.get_if<ContentBlock::Text>()) return nlohmann::json{{"type", "text"}, {"text", text->text}};
  if (const auto* image = block.get_if<ContentBlock::Image>()) {
    return nlohmann::json{{"type", "image"}, {"source", base64_source(image->media_type, image->data)}};
  }
  if (const auto* thinking = block.get_if<ContentBlock::Thinking>()) {
    // Thinking blocks of a tool-use turn go back complete and unmodified,
    // the redacted ones too.
    if (thinking->redacted_data) return nlohmann::json{{"type", "redacted_thinking"}, {"data", *thinking->redacted_data}};
    return nlohmann::json{{"type", "thinking"}, {"thinking", thinking->thinking}, {"signature", thinking->signature}};
  }
  if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
    return nlohmann::json{{"type", "tool_use"}, {"id", use->id}, {"name", use->name}, {"input", use->input}};
  }
  if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& item : result->content) {
      if (const auto* text = std::get_if<agent::TextBlock>(&item)) {
        parts.push_back({{"type", "text"}, {"text", text->text}});
      } else {
        const auto& image = std::get<agent::ImageBlock>(item);
        parts.push_back({{"type", "image"}, {"source", base64_source(image.media_type, image.data)}});
      }
    }
    return nlohmann::json{{"type", "tool_result"}, {"tool_use_id", result->tool_use_id}, {"content", std::move(parts)}};
  }
  return std::nullopt;  // reasoning kept for the other wire formats
}

constexpr std::string_view kAnthropicWireResponse = "struct WireResponse";
constexpr std::string_view kWireUsage = "struct WireUsage";

std::uint64_t usage_count(const nlohmann::json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  return record::as_u64(*it, kWireUsage, key);
}

}  // namespace

bool takes_adaptive_thinking(std::string_view model) {
  for (std::string_view prefix : {"claude-fable-5", "claude-mythos", "claude-opus-4-6", "claude-opus-4-7",
                                  "claude-opus-4-8", "claude-sonnet-4-6", "claude-sonnet-5"}) {
    if (model.starts_with(prefix)) return true;
  }
  return false;
}

std::string anthropic_base_url() {
  if (auto value = env_value("NORVA_ANTHROPIC_BASE_URL"); value && !is_blank(*value)) {
    std::string url(trim(*value));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  return std::string(kDefaultAnthropicBaseUrl);
}

std::shared_ptr<AnthropicProvider> AnthropicProvider::create(std::string model) {
  auto key = provider_api_key(ProviderKind::Anthropic);
  if (!key) {
    throw Error("no Anthropic API key found. Set ANTHROPIC_API_KEY or add anthropic.api_key to ~/.norva/auth.json.");
  }
  if (is_blank(model)) model = "claude-sonnet-5";
  return std::make_shared<AnthropicProvider>(std::move(model), std::move(*key), anthropic_base_url());
}

AnthropicProvider::AnthropicProvider(std::string model, std::string api_key, std::string base_url)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(anthropic_http_client()) {}

nlohmann::json build_messages_request(std::string_view model, bool prompt_caching, const std::string& system,
                                      const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens) {
  nlohmann::json wire_messages = nlohmann::json::array();
  for (const auto& message : messages) {
    nlohmann::json content = nlohmann::json::array();
    for (const auto& block : message.content.to_blocks()) {
      if (auto encoded = encode_block(block)) content.push_back(std::move(*encoded));
    }
    wire_messages.push_back(
        {{"role", message.role == MessageRole::Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
  }
  nlohmann::json wire_tools = nlohmann::json::array();
  for (const auto& tool : tools) {
    wire_tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  }
  if (prompt_caching && !wire_tools.empty()) wire_tools.back()["cache_control"] = cache_marker();

  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = max_tokens;
  if (prompt_caching && !system.empty()) {
    body["system"] = nlohmann::json::array({{{"type", "text"}, {"text", system}, {"cache_control", cache_marker()}}});
  } else {
    body["system"] = system;
  }
  body["messages"] = std::move(wire_messages);
  body["tools"] = std::move(wire_tools);
  if (takes_adaptive_thinking(model)) body["thinking"] = {{"type", "adaptive"}, {"display", "summarized"}};
  return body;
}

LLMResponse parse_messages_response(std::string_view model, std::string_view body) {
  using namespace record;
  LLMResponse response;
  nlohmann::json provider_usage = nlohmann::json::object();
  std::optional<std::string> stop_reason;
  bool had_usage = false;
  try {
    nlohmann::json reply = json::parse_strict(body);
    require_object(reply, kAnthropicWireResponse);
    if (auto content = reply.find("content"); content != reply.end()) {
      if (!content->is_array()) fail_type(*content, kAnthropicWireResponse, "content", "a sequence");
      for (const auto& block : *content) {
        if (!block.is_object()) throw Error("invalid type: " + describe_type(block) + ", expected internally tagged enum WireResponseBlock");
        auto type_it = block.find("type");
        if (type_it == block.end()) throw Error("missing field `type`");
        if (!type_it->is_string()) fail_type(*type_it, "enum WireResponseBlock", "type", "a string");
        const auto& type = type_it->get_ref<const std::string&>();
        if (type == "text") {
          constexpr std::string_view rec = "struct variant WireResponseBlock::Text";
          response.text_blocks.push_back(as_string(required(block, rec, "text"), rec, "text"));
          response.block_order.emplace_back("text");
        } else if (type == "tool_use") {
          constexpr std::string_view rec = "struct variant WireResponseBlock::ToolUse";
          ToolCall call;
          call.id = as_string(required(block, rec, "id"), rec, "id");
          call.name = as_string(required(block, rec, "name"), rec, "name");
          call.input = required(block, rec, "input");
          response.tool_calls.push_back(std::move(call));
          response.block_order.emplace_back("tool_use");
        } else if (type == "redacted_thinking") {
          constexpr std::string_view rec = "struct variant WireResponseBlock::RedactedThinking";
          ThinkingBlock redacted;
          redacted.redacted_data = as_string(required(block, rec, "data"), rec, "data");
          response.thinking_blocks.push_back(std::move(redacted));
          response.block_order.emplace_back("thinking");
        } else if (type == "thinking") {
          constexpr std::string_view rec = "struct variant WireResponseBlock::Thinking";
          ThinkingBlock thinking;
          if (auto it = block.find("thinking"); it != block.end()) thinking.thinking = as_string(*it, rec, "thinking");
          if (auto it = block.find("signature"); it != block.end()) thinking.signature = as_string(*it, rec, "signature");
          response.thinking_blocks.push_back(std::move(thinking));
          response.block_order.emplace_back("thinking");
        }
      }
    }
    if (auto usage = reply.find("usage"); usage != reply.end()) {
      require_object(*usage, kWireUsage);
      provider_usage = *usage;
      had_usage = usage->contains("input_tokens") || usage->contains("output_tokens");
    }
    for (std::string_view key : {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                 "cache_creation_input_tokens"}) {
      provider_usage[std::string(key)] = usage_count(provider_usage, key);
    }
    if (const auto* reason = optional(reply, "stop_reason")) stop_reason = as_string(*reason, kAnthropicWireResponse, "stop_reason");
  } catch (Error& e) {
    e.add_context("error decoding response body");
    throw;
  }

  std::vector<std::string> thoughts;
  for (const auto& block : response.thinking_blocks) {
    auto trimmed = trim(block.thinking);
    if (!trimmed.empty()) thoughts.emplace_back(trimmed);
  }
  for (std::size_t i = 0; i < thoughts.size(); ++i) {
    if (i > 0) response.reasoning_content += "\n\n";
    response.reasoning_content += thoughts[i];
  }
  response.usage = anthropic_usage_from_json(ProviderKind::Anthropic, model, provider_usage);
  response.usage.incomplete = !had_usage;
  response.provider_usage = std::move(provider_usage);
  if (stop_reason == "end_turn") {
    response.stop_reason = StopReason::EndTurn;
  } else if (stop_reason == "tool_use") {
    response.stop_reason = StopReason::ToolUse;
  } else if (stop_reason == "max_tokens") {
    response.stop_reason = StopReason::MaxTokens;
  } else {
    response.stop_reason = StopReason::Other;
  }
  return response;
}

// Adaptive thinking takes no token budget of its own: the model spends what
// it needs within max_tokens, so the room is all the request adds.
std::uint32_t AnthropicProvider::reasoning_room() const {
  if (auto room = lookup_reasoning_tokens(ProviderKind::Anthropic, model_)) return *room;
  return takes_adaptive_thinking(model_) ? kDefaultReasoningRoom : 0;
}

nlohmann::json AnthropicProvider::request_body(const std::string& system, const std::vector<ChatMessage>& messages,
                                               const std::vector<ToolDefinition>& tools,
                                               std::uint32_t max_tokens) const {
  return build_messages_request(model_, prompt_caching_, system, messages, tools, max_tokens);
}

LLMResponse AnthropicProvider::complete(const std::string& system, const std::vector<ChatMessage>& messages,
                                        const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                                        std::stop_token stop) const {
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/v1/messages";
  request.headers = {{"x-api-key", api_key_},
                     {"anthropic-version", std::string(kAnthropicVersion)},
                     {"content-type", "application/json"}};
  request.body = json::dump_lossy(request_body(system, messages, tools, max_tokens));
  // Read whole: the total limit grows with the output the reply may hold.
  apply_time_limits(request, client_, {ReplyForm::Whole, max_tokens});
  http::Response reply = send_model_request(request, "anthropic", stop);
  if (reply.status < 200 || reply.status > 299) {
    log::logger("norva_core::llm")
        ->warn("anthropic answered HTTP {} retry_after={} body={}", reply.status,
               reply.header("Retry-After").value_or(""), reply.body.substr(0, 4096));
    throw http_api_error("anthropic", reply);
  }
  return parse_messages_response(model_, reply.body);
}

}  // namespace norva::llm
