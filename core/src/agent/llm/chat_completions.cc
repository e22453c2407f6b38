#include "agent/llm/chat_completions.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/llm/api_error.h"
#include "agent/llm/event_stream.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/record_reader.h"
#include "agent/llm/text_util.h"
#include "agent/llm/usage.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::llm {

namespace {

nlohmann::json image_part(const std::string& media_type, const std::string& data) {
  return {{"type", "image_url"}, {"image_url", {{"url", data_url(media_type, data)}}}};
}

nlohmann::json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

std::string join_trimmed(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += texts[i];
  }
  return std::string(trim(joined));
}

nlohmann::json tool_message(const ContentBlock::ToolResult& result) {
  nlohmann::json message = {{"role", "tool"}, {"tool_call_id", result.tool_use_id}};
  bool has_image = false;
  for (const auto& block : result.content) has_image = has_image || std::holds_alternative<agent::ImageBlock>(block);
  if (has_image) {
    message["content"] = to_chat_content_parts(result.content);
  } else {
    std::string text;
    for (std::size_t i = 0; i < result.content.size(); ++i) {
      if (i > 0) text += "\n\n";
      text += std::get<agent::TextBlock>(result.content[i]).text;
    }
    message["content"] = text;
  }
  return message;
}

void add_assistant(nlohmann::json& out, const std::vector<ContentBlock>& blocks, const ChatReplayFlags& flags) {
  std::vector<std::string> texts;
  const ContentBlock::Reasoning* reasoning = nullptr;
  nlohmann::json tool_calls = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* text = block.get_if<ContentBlock::Text>()) {
      texts.push_back(text->text);
    } else if (const auto* r = block.get_if<ContentBlock::Reasoning>()) {
      reasoning = r;
    } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
      // Arguments that were not JSON go back as written where the service
      // takes them, so the model sees what it sent next to the error its call
      // got; elsewhere the result's error quotes them.
      const bool as_written = use->raw_arguments && !flags.json_arguments_only;
      tool_calls.push_back(
          {{"id", use->id},
           {"type", "function"},
           {"function", {{"name", use->name}, {"arguments", as_written ? *use->raw_arguments : compact_json(use->input)}}}});
    }
  }
  const bool has_calls = !tool_calls.empty();
  const std::string text = join_trimmed(texts);
  nlohmann::json message = {{"role", "assistant"}};
  if (!text.empty()) {
    message["content"] = text;
  } else if (flags.deepseek_content && has_calls) {
    message["content"] = "";
  } else {
    message["content"] = nullptr;
  }
  if (has_calls) message["tool_calls"] = std::move(tool_calls);
  if (flags.replay_reasoning && (flags.reasoning_on_every_turn || has_calls) && reasoning && !is_blank(reasoning->text)) {
    message["reasoning_content"] = reasoning->text;
  }
  if (flags.reasoning_details && has_calls && reasoning && !reasoning->details.empty()) {
    message["reasoning_details"] = nlohmann::json(reasoning->details);
  }
  out.push_back(std::move(message));
}

void add_user(nlohmann::json& out, const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> texts;
  nlohmann::json images = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* text = block.get_if<ContentBlock::Text>()) {
      texts.push_back(text->text);
    } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
      images.push_back(image_part(image->media_type, image->data));
    } else if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
      out.push_back(tool_message(*result));
    }
  }
  const std::string text = join_trimmed(texts);
  if (!images.empty()) {
    nlohmann::json parts = nlohmann::json::array();
    if (!text.empty()) parts.push_back(text_part(text));
    for (auto& image : images) parts.push_back(std::move(image));
    out.push_back({{"role", "user"}, {"content", std::move(parts)}});
  } else if (!text.empty()) {
    out.push_back({{"role", "user"}, {"content", text}});
  }
}

// A local check: its text must not read like the server's answer.
[[noreturn]] void deepseek_history_error(std::string_view message) {
  throw Error(fmt::format("DeepSeek tool history check failed, request not sent: {}", message));
}

// ---- reply records ----

constexpr std::string_view kChatWireResponse = "struct WireResponse";
constexpr std::string_view kWireChoice = "struct WireChoice";
constexpr std::string_view kWireMessage = "struct WireMessage";
constexpr std::string_view kWireToolCall = "struct WireToolCall";
constexpr std::string_view kWireFunction = "struct WireFunction";

std::optional<std::string> optional_string(const nlohmann::json& object, std::string_view record,
                                           std::string_view key) {
  const auto* value = record::optional(object, key);
  if (value == nullptr) return std::nullopt;
  return record::as_string(*value, record, key);
}

void set_arguments(ToolCall& call, const std::optional<std::string>& arguments) {
  ToolArguments parsed = parse_tool_arguments(arguments.value_or("{}"));
  call.input = std::move(parsed.input);
  call.raw_arguments = std::move(parsed.raw);
}

StopReason stop_from_finish(const std::optional<std::string>& finish) {
  if (!finish) return StopReason::Other;
  if (*finish == "stop") return StopReason::EndTurn;
  if (*finish == "tool_calls") return StopReason::ToolUse;
  if (*finish == "length") return StopReason::MaxTokens;
  return StopReason::Other;
}

// One tool call of a stream as its fragments arrive, keyed by its index.
struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool has_arguments = false;
};

std::string string_or_empty(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::ordered_json ChatCompletionsRequest::serialize() const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json(messages);
  body["max_tokens"] = max_tokens;
  if (tools) body["tools"] = nlohmann::ordered_json(*tools);
  if (tool_choice) body["tool_choice"] = *tool_choice;
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  for (const auto& [key, value] : extra) body[key] = nlohmann::ordered_json(value);
  return body;
}

nlohmann::json ChatCompletionsRequest::to_json() const { return nlohmann::json(serialize()); }

ChatReplayFlags chat_replay_flags(ProviderKind kind, std::string_view model) {
  ChatReplayFlags flags;
  flags.replay_reasoning = kind != ProviderKind::OpenRouter;
  flags.deepseek_content = kind == ProviderKind::DeepSeek;
  flags.reasoning_on_every_turn = kind == ProviderKind::DeepSeek || kind == ProviderKind::Norva;
  flags.reasoning_details = kind == ProviderKind::OpenRouter;
  // OpenRouter hands a Qwen model's history on to Alibaba, which refuses it the same way.
  flags.json_arguments_only = kind == ProviderKind::Qwen || kind == ProviderKind::QwenIntl ||
                              (kind == ProviderKind::OpenRouter && model.starts_with("qwen/"));
  return flags;
}

bool chat_completions_streams(ProviderKind kind) { return kind == ProviderKind::Qwen || kind == ProviderKind::QwenIntl; }

bool chat_requests_thinking(ProviderKind kind, std::string_view model) {
  return kind == ProviderKind::Qwen || kind == ProviderKind::QwenIntl ||
         (kind == ProviderKind::Kimi && model.starts_with("kimi-k2.6"));
}

ChatCompletionsRequest build_chat_completions_request(ProviderKind kind, std::string_view model,
                                                      const std::string& system,
                                                      const std::vector<ChatMessage>& messages,
                                                      const std::vector<ToolDefinition>& tools,
                                                      std::uint32_t max_tokens) {
  ChatCompletionsRequest request;
  request.model = std::string(model);
  request.messages = to_chat_messages(system, messages, chat_replay_flags(kind, model));
  request.max_tokens = max_tokens;
  if (!tools.empty()) {
    request.tools = to_chat_tools(tools);
    if (kind != ProviderKind::DeepSeek) request.tool_choice = "auto";
  }
  request.stream = chat_completions_streams(kind);
  if (chat_requests_thinking(kind, model)) {
    if (kind == ProviderKind::Kimi) {
      request.extra.emplace_back("thinking", nlohmann::json{{"type", "enabled"}});
    } else {
      request.extra.emplace_back("enable_thinking", true);
    }
  }
  return request;
}

nlohmann::json to_chat_messages(const std::string& system, const std::vector<ChatMessage>& messages,
                                const ChatReplayFlags& flags) {
  nlohmann::json out = nlohmann::json::array();
  out.push_back({{"role", "system"}, {"content", system}});
  for (const auto& message : messages) {
    const auto blocks = message.content.to_blocks();
    if (message.role == MessageRole::Assistant) {
      add_assistant(out, blocks, flags);
    } else {
      add_user(out, blocks);
    }
  }
  return out;
}

nlohmann::json to_chat_tools(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& tool : tools) {
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}});
  }
  return out;
}

nlohmann::json to_chat_content_parts(const std::vector<agent::ToolResultBlock>& blocks) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<agent::TextBlock>(&block)) {
      parts.push_back(text_part(text->text));
    } else {
      const auto& image = std::get<agent::ImageBlock>(block);
      parts.push_back(image_part(image.media_type, image.data));
    }
  }
  return parts;
}

void validate_tool_history(const std::vector<ChatMessage>& messages) {
  std::set<std::string> pending;
  for (const auto& message : messages) {
    const auto blocks = message.content.to_blocks();
    if (message.role == MessageRole::Assistant) {
      if (!pending.empty()) {
        deepseek_history_error("assistant turn started before every prior tool call had a matching result");
      }
      // Reasoning the reply carried must go back with its tool calls; a reply
      // without reasoning (no thinking mode) has none to send. Only the last
      // reasoning block is sent, so a blank one there loses the reasoning.
      bool had_reasoning = false;
      bool sends_reasoning = false;
      for (const auto& block : blocks) {
        if (const auto* r = block.get_if<ContentBlock::Reasoning>()) {
          had_reasoning = had_reasoning || !is_blank(r->text);
          sends_reasoning = !is_blank(r->text);
        }
      }
      for (const auto& block : blocks) {
        const auto* use = block.get_if<ContentBlock::ToolUse>();
        if (use == nullptr) continue;
        if (had_reasoning && !sends_reasoning) {
          deepseek_history_error("assistant tool call is missing its reasoning_content");
        }
        if (is_blank(use->id) || pending.contains(use->id)) {
          deepseek_history_error("assistant history contains an empty or duplicate tool call id");
        }
        pending.insert(use->id);
      }
    } else {
      for (const auto& block : blocks) {
        const auto* result = block.get_if<ContentBlock::ToolResult>();
        if (result == nullptr) continue;
        if (pending.erase(result->tool_use_id) == 0) {
          deepseek_history_error("tool result has no matching assistant tool call");
        }
      }
    }
  }
  if (!pending.empty()) deepseek_history_error("assistant tool call has no matching tool result");
}

LLMResponse parse_chat_completions_response(ProviderKind kind, std::string_view model, std::string_view body) {
  using namespace record;
  nlohmann::json reply;
  try {
    reply = json::parse_strict(body);
  } catch (const Error& e) {
    throw Error(e.what()).add_context("error decoding response body");
  }
  LLMResponse response;
  nlohmann::json usage_value;
  std::size_t choice_count = 0;
  try {
    require_object(reply, kChatWireResponse);
    const auto& choices = required(reply, kChatWireResponse, "choices");
    if (!choices.is_array()) fail_type(choices, kChatWireResponse, "choices", "a sequence");
    if (auto it = reply.find("usage"); it != reply.end()) usage_value = *it;
    // Every choice must be well-formed, although only the first is used.
    std::vector<LLMResponse> parsed;
    for (const auto& choice : choices) {
      require_object(choice, kWireChoice);
      LLMResponse candidate;
      const auto& message = required(choice, kWireChoice, "message");
      require_object(message, kWireMessage);
      candidate.stop_reason = stop_from_finish(optional_string(choice, kWireChoice, "finish_reason"));
      if (auto content = optional_string(message, kWireMessage, "content"); content && !is_blank(*content)) {
        candidate.text_blocks.push_back(*content);
      }
      candidate.reasoning_content = optional_string(message, kWireMessage, "reasoning_content").value_or("");
      if (kind == ProviderKind::OpenRouter) {
        // OpenRouter writes its reasoning as "reasoning", and its structured
        // form as "reasoning_details", which goes back verbatim.
        if (candidate.reasoning_content.empty()) {
          candidate.reasoning_content = optional_string(message, kWireMessage, "reasoning").value_or("");
        }
        if (const auto* details = optional(message, "reasoning_details")) {
          if (!details->is_array()) fail_type(*details, kWireMessage, "reasoning_details", "a sequence");
          candidate.reasoning_details.assign(details->begin(), details->end());
        }
      }
      if (const auto* calls = optional(message, "tool_calls")) {
        if (!calls->is_array()) fail_type(*calls, kWireMessage, "tool_calls", "a sequence");
        for (const auto& call : *calls) {
          require_object(call, kWireToolCall);
          ToolCall tool_call;
          tool_call.id = as_string(required(call, kWireToolCall, "id"), kWireToolCall, "id");
          const auto& function = required(call, kWireToolCall, "function");
          require_object(function, kWireFunction);
          tool_call.name = as_string(required(function, kWireFunction, "name"), kWireFunction, "name");
          set_arguments(tool_call, optional_string(function, kWireFunction, "arguments"));
          candidate.tool_calls.push_back(std::move(tool_call));
        }
      }
      parsed.push_back(std::move(candidate));
    }
    if (!parsed.empty()) response = std::move(parsed.front());
    choice_count = parsed.size();
  } catch (Error& e) {
    e.add_context("error decoding response body");
    throw;
  }
  // No choice is an empty reply: the agent loop asks again, then names the
  // provider in its error.
  if (choice_count == 0) response.stop_reason = StopReason::Other;
  response.provider_usage = usage_value;  // JSON null when the reply had none
  response.usage = openai_usage_from_json(kind, model, usage_value, AttachCost::Yes);
  return response;
}

LLMResponse parse_chat_completions_stream(ProviderKind kind, std::string_view model, std::string_view body) {
  using namespace record;
  std::string text;
  std::string reasoning;
  std::map<std::int64_t, StreamedToolCall> calls;
  std::optional<std::string> finish;
  nlohmann::json usage_value;  // null until a chunk carries usage
  std::optional<nlohmann::json> error_chunk;
  bool done = false;
  try {
    for_each_event_data(body, [&](std::string_view data) {
      if (done) return;
      if (trim(data) == "[DONE]") {
        done = true;
        return;
      }
      const nlohmann::json chunk = json::parse_strict(data);
      require_object(chunk, kChatWireResponse);
      if (optional(chunk, "error") != nullptr) {
        error_chunk = chunk;
        done = true;
        return;
      }
      if (const auto* usage = optional(chunk, "usage")) usage_value = *usage;
      const auto* choices = optional(chunk, "choices");
      if (choices == nullptr) return;
      if (!choices->is_array()) fail_type(*choices, kChatWireResponse, "choices", "a sequence");
      for (const auto& choice : *choices) {
        require_object(choice, kWireChoice);
        // Only the first choice is used, as for a whole reply.
        if (auto index = choice.find("index"); index != choice.end() && index->is_number() && *index != 0) continue;
        if (auto reason = optional_string(choice, kWireChoice, "finish_reason")) finish = std::move(reason);
        const auto* delta = optional(choice, "delta");
        if (delta == nullptr) continue;
        require_object(*delta, kWireMessage);
        if (auto content = optional_string(*delta, kWireMessage, "content")) text += *content;
        if (auto thought = optional_string(*delta, kWireMessage, "reasoning_content")) reasoning += *thought;
        const auto* fragments = optional(*delta, "tool_calls");
        if (fragments == nullptr) continue;
        if (!fragments->is_array()) fail_type(*fragments, kWireMessage, "tool_calls", "a sequence");
        for (const auto& fragment : *fragments) {
          require_object(fragment, kWireToolCall);
          const auto& index = required(fragment, kWireToolCall, "index");
          if (!index.is_number_integer()) fail_type(index, kWireToolCall, "index", "an integer");
          StreamedToolCall& call = calls[index.get<std::int64_t>()];
          // The first fragment names the call; later ones carry an empty id
          // and only more of the arguments.
          if (call.id.empty()) call.id = string_or_empty(fragment, "id");
          if (const auto* function = optional(fragment, "function")) {
            require_object(*function, kWireFunction);
            if (call.name.empty()) call.name = string_or_empty(*function, "name");
            if (auto arguments = optional_string(*function, kWireFunction, "arguments")) {
              call.arguments += *arguments;
              call.has_arguments = true;
            }
          }
        }
      }
    });
  } catch (Error& e) {
    e.add_context("error decoding response body");
    throw;
  }
  // A vendor that fails after the stream began says so in a chunk of its own.
  if (error_chunk) throw stream_api_error(provider_info(kind).provider_id, *error_chunk);
  // A stream cut off before its finish reason (or its end marker) holds a
  // reply that may be missing its end; asking again is the only remedy.
  if (!finish && !done) throw stream_cut_short(provider_info(kind).provider_id);

  LLMResponse response;
  if (!is_blank(text)) response.text_blocks.push_back(text);
  response.reasoning_content = std::move(reasoning);
  for (auto& [index, call] : calls) {
    ToolCall tool_call;
    tool_call.id = std::move(call.id);
    tool_call.name = std::move(call.name);
    // A call without an id still runs: the agent loop gives it one of its own.
    if (tool_call.name.empty()) {
      throw Error(fmt::format("{}: missing field `name`", kWireToolCall)).add_context("error decoding response body");
    }
    set_arguments(tool_call, call.has_arguments ? std::optional<std::string>(call.arguments) : std::nullopt);
    response.tool_calls.push_back(std::move(tool_call));
  }
  response.stop_reason = stop_from_finish(finish);
  response.provider_usage = usage_value;
  response.usage = openai_usage_from_json(kind, model, usage_value, AttachCost::Yes);
  return response;
}

}  // namespace norva::llm
