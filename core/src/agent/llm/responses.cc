#include "agent/llm/responses.h"

#include <fmt/format.h>

#include "agent/llm/api_error.h"
#include "agent/llm/failure.h"
#include "agent/llm/event_stream.h"
#include "agent/llm/text_util.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_member.h"

namespace norva::llm {

namespace {

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// gpt-5-pro takes "high" only and refuses anything else.
std::string_view reasoning_effort(std::string_view model) {
  return model == "gpt-5-pro" || model.starts_with("gpt-5-pro-") ? "high" : "medium";
}

bool cut_at_token_limit(const nlohmann::json& event) {
  auto response = event.find("response");
  if (response == event.end() || !response->is_object()) return false;
  auto details = response->find("incomplete_details");
  if (details == response->end() || !details->is_object()) return false;
  return norva::json::text(*details, "reason") == "max_output_tokens";
}

}  // namespace

nlohmann::ordered_json ResponsesRequest::serialize() const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  body["instructions"] = instructions;
  body["input"] = nlohmann::ordered_json(input);
  if (tools) body["tools"] = nlohmann::ordered_json(*tools);
  if (tool_choice) body["tool_choice"] = *tool_choice;
  body["parallel_tool_calls"] = parallel_tool_calls;
  body["stream"] = stream;
  body["store"] = store;
  if (max_output_tokens) body["max_output_tokens"] = *max_output_tokens;
  if (reasoning) body["reasoning"] = nlohmann::ordered_json(*reasoning);
  if (include) body["include"] = nlohmann::ordered_json(*include);
  return body;
}

nlohmann::json ResponsesRequest::to_json() const { return nlohmann::json(serialize()); }

bool is_reasoning_model(std::string_view model) {
  if (model.find("-chat") != std::string_view::npos) return false;
  for (std::string_view prefix : {"gpt-5", "o1", "o3", "o4"}) {
    if (model.starts_with(prefix)) return true;
  }
  return false;
}

ResponsesRequest build_responses_request(std::string_view model, ResponsesAuth auth, const std::string& system,
                                         const std::vector<ChatMessage>& messages,
                                         const std::vector<ToolDefinition>& tools, std::uint32_t max_output_tokens) {
  ResponsesRequest request;
  request.model = std::string(model);
  request.instructions = system;
  request.input = to_responses_input(messages);
  if (!tools.empty()) {
    request.tools = to_responses_tools(tools);
    request.tool_choice = "auto";
  }
  if (auth == ResponsesAuth::ApiKey) request.max_output_tokens = max_output_tokens;
  if (is_reasoning_model(model)) {
    request.reasoning = nlohmann::json{{"effort", reasoning_effort(model)}, {"summary", "auto"}};
    request.include = nlohmann::json::array({"reasoning.encrypted_content"});
  }
  return request;
}

std::vector<std::string> tool_result_output_texts(const std::vector<agent::ToolResultBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<agent::TextBlock>(&block)) {
      texts.push_back(text->text);
    } else {
      const auto& image = std::get<agent::ImageBlock>(block);
      texts.push_back(data_url(image.media_type, image.data));
    }
  }
  return texts;
}

nlohmann::json to_responses_input(const std::vector<ChatMessage>& messages) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& message : messages) {
    const bool assistant = message.role == MessageRole::Assistant;
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& block : message.content.to_blocks()) {
      if (const auto* text = block.get_if<ContentBlock::Text>()) {
        parts.push_back({{"type", assistant ? "output_text" : "input_text"}, {"text", text->text}});
      } else if (assistant) {
        if (const auto* item = block.get_if<ContentBlock::ReasoningItem>()) {
          input.push_back(item->item);
        } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
          input.push_back({{"type", "function_call"},
                           {"call_id", use->id},
                           {"name", use->name},
                           {"arguments", use->raw_arguments.value_or(compact_json(use->input))}});
        }
      } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
        parts.push_back({{"type", "input_image"}, {"image_url", data_url(image->media_type, image->data)}});
      } else if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
        input.push_back({{"type", "function_call_output"},
                         {"call_id", result->tool_use_id},
                         {"output", joined(tool_result_output_texts(result->content), "\n\n")}});
      }
    }
    if (!parts.empty()) input.push_back({{"role", assistant ? "assistant" : "user"}, {"content", std::move(parts)}});
  }
  return input;
}

nlohmann::json to_responses_tools(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& tool : tools) {
    out.push_back({{"type", "function"},
                   {"name", tool.name},
                   {"description", tool.description},
                   {"parameters", tool.input_schema},
                   {"strict", false}});
  }
  return out;
}

LLMResponse parse_codex_responses_stream(std::string_view body, ProviderKind kind, std::string_view model,
                                         ResponsesAuth auth) {
  const bool codex = auth == ResponsesAuth::CodexLogin;
  const std::string_view label = codex ? "openai-codex" : "openai";
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<std::string> summaries;
  std::vector<nlohmann::json> reasoning_items;
  std::optional<nlohmann::json> usage;
  bool completed = false;
  bool truncated = false;

  const bool unfinished = for_each_event_data(body, [&](std::string_view payload) {
    if (completed && truncated) return;
    if (trim(payload) == "[DONE]") return;
    nlohmann::json event;
    try {
      event = json::parse_strict(payload);
    } catch (Error& e) {
      e.add_context(fmt::format("{} API error | error decoding response body", label));
      throw;
    }
    if (!event.is_object()) return;
    auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string()) return;
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "response.output_text.delta") {
      if (auto delta = event.find("delta"); delta != event.end() && delta->is_string()) {
        text += delta->get_ref<const std::string&>();
      }
    } else if (type == "response.output_item.done") {
      auto item_it = event.find("item");
      if (item_it == event.end() || !item_it->is_object()) return;
      const auto& item = *item_it;
      const std::string item_type = norva::json::text(item, "type");
      if (item_type == "reasoning") {
        if (auto summary = item.find("summary"); summary != item.end() && summary->is_array()) {
          for (const auto& part : *summary) {
            if (!part.is_object()) continue;
            auto part_text = part.find("text");
            if (part_text == part.end() || !part_text->is_string()) continue;
            auto trimmed = trim(part_text->get_ref<const std::string&>());
            if (!trimmed.empty()) summaries.emplace_back(trimmed);
          }
        }
        reasoning_items.push_back(item);
      } else if (item_type == "function_call") {
        ToolCall call;
        call.id = norva::json::text(item, "call_id");
        call.name = norva::json::text(item, "name");
        ToolArguments arguments = parse_tool_arguments(norva::json::optional_text(item, "arguments").value_or("{}"));
        call.input = std::move(arguments.input);
        call.raw_arguments = std::move(arguments.raw);
        // A call without an id still runs: the agent loop gives it one of its own.
        if (!call.name.empty()) tool_calls.push_back(std::move(call));
      }
    } else if (type == "response.completed") {
      completed = true;
      if (auto response = event.find("response"); response != event.end() && response->is_object()) {
        if (auto u = response->find("usage"); u != response->end()) usage = *u;
      }
    } else if (type == "response.failed" || type == "response.incomplete") {
      // A reply cut off at the output limit is kept as truncated output, so
      // the agent loop can handle it like any other provider's token limit.
      if (type == "response.incomplete" && cut_at_token_limit(event)) {
        completed = true;
        truncated = true;
        if (auto u = event["response"].find("usage"); u != event["response"].end()) usage = *u;
        return;
      }
      throw stream_api_error(label, event);
    } else if (type == "error") {
      // The stream's own failure (a server error, a refused request) ends it;
      // its code and message say which.
      throw stream_api_error(label, event);
    }
  });

  // A connection closed inside an event is a reply cut short, like a reset.
  if (!completed && unfinished) throw stream_cut_short(label);
  if (!completed) {
    throw CodedError(fmt::format("OpenAI {}Responses stream ended without response.completed", codex ? "Codex " : ""),
                     plain_failure(failure_codes::kConnectionLost, label));
  }

  LLMResponse response;
  if (!is_blank(text)) response.text_blocks.push_back(text);
  response.tool_calls = std::move(tool_calls);
  if (truncated) {
    response.stop_reason = StopReason::MaxTokens;
  } else {
    response.stop_reason = response.tool_calls.empty() ? StopReason::EndTurn : StopReason::ToolUse;
  }
  nlohmann::json usage_value = usage.value_or(nlohmann::json::object());
  response.usage = openai_usage_from_json(kind, model, usage_value, codex ? AttachCost::No : AttachCost::Yes);
  response.provider_usage = usage_value;
  response.reasoning_content = joined(summaries, "\n\n");
  response.reasoning_items = std::move(reasoning_items);
  return response;
}

}  // namespace norva::llm
