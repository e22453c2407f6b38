#include "telemetry/trace_content.h"

#include <functional>

#include "telemetry/records.h"
#include "telemetry/redaction.h"
#include "telemetry/tool_fields.h"
#include "telemetry/trace_attributes.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::telemetry {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kThinkingPrefix = "[Thinking] ";
constexpr std::string_view kChatContentOmitted = "[chat content omitted: exceeds trace attribute cap]";
constexpr std::string_view kNotesOmitted = "[notes omitted: over attribute cap]";

std::string redact_and_cut(std::string_view text, std::size_t limit) {
  return truncate_with_ellipsis(redact_json_secrets(text), limit);
}

Json text_part(std::string content) { return {{"content", std::move(content)}, {"type", "text"}}; }
Json reasoning_part(std::string content) { return {{"content", std::move(content)}, {"type", "reasoning"}}; }

Json tool_call_part(std::string_view id, std::string_view name, const Json& input, std::size_t limit,
                    bool query_text_allowed) {
  return {{"arguments", attribute_value_text(input, limit, query_text_allowed)},
          {"id", id},
          {"name", name},
          {"type", "tool_call"}};
}

// Built with the first limit; rebuilt with the second when too large; else
// the placeholder.
std::string capped_json(const std::function<Json(std::size_t)>& build) {
  std::string text = json::dump_lossy(build(kContentTextLimit));
  if (text.size() <= kContentAttributeMaxBytes) return text;
  text = json::dump_lossy(build(kContentTextRetryLimit));
  if (text.size() <= kContentAttributeMaxBytes) return text;
  return std::string(kChatContentOmitted);
}

}  // namespace

Json system_instructions_json(std::string_view text, std::size_t limit) {
  return Json::array({text_part(truncate_with_ellipsis(text, limit))});
}

Json tool_call_response_part(const llm::ContentBlock::ToolResult& result, std::size_t limit) {
  std::string joined;
  const std::vector<std::string> texts = llm::content_texts_for_trace(result.content);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(texts[i]);
  }
  return {{"id", result.tool_use_id}, {"response", redact_and_cut(joined, limit)}, {"type", "tool_call_response"}};
}

Json message_parts_json(const std::vector<llm::ContentBlock>& blocks, std::size_t limit, bool query_text_allowed) {
  Json parts = Json::array();
  for (const llm::ContentBlock& block : blocks) {
    if (const auto* text = block.get_if<llm::ContentBlock::Text>()) {
      parts.push_back(text_part(redact_and_cut(text->text, limit)));
    } else if (const auto* image = block.get_if<llm::ContentBlock::Image>()) {
      parts.push_back(text_part("[image " + image->media_type + " omitted]"));
    } else if (const auto* reasoning = block.get_if<llm::ContentBlock::Reasoning>()) {
      // A block may hold only a vendor's structured details, which are opaque.
      if (!unicode::trim_white_space(reasoning->text).empty()) {
        parts.push_back(reasoning_part(redact_and_cut(reasoning->text, limit)));
      }
    } else if (const auto* thinking = block.get_if<llm::ContentBlock::Thinking>()) {
      // A redacted thinking block has no text to write.
      if (!thinking->redacted_data) parts.push_back(reasoning_part(redact_and_cut(thinking->thinking, limit)));
    } else if (const auto* call = block.get_if<llm::ContentBlock::ToolUse>()) {
      parts.push_back(tool_call_part(call->id, call->name, call->input, limit, query_text_allowed));
    } else if (const auto* result = block.get_if<llm::ContentBlock::ToolResult>()) {
      parts.push_back(tool_call_response_part(*result, limit));
    }
    // Opaque reasoning items are never written.
  }
  return parts;
}

Json input_message_json(const llm::ChatMessage& message, std::size_t limit, bool query_text_allowed) {
  const std::vector<llm::ContentBlock> blocks = message.content.to_blocks();
  std::string role = "user";
  if (message.role == llm::MessageRole::Assistant) {
    role = "assistant";
  } else if (std::holds_alternative<std::vector<llm::ContentBlock>>(message.content.value)) {
    for (const auto& block : blocks) {
      if (block.get_if<llm::ContentBlock::ToolResult>() != nullptr) {
        role = "tool";
        break;
      }
    }
  }
  return {{"parts", message_parts_json(blocks, limit, query_text_allowed)}, {"role", role}};
}

Json output_messages_json(const llm::LLMResponse& response, bool query_text_allowed, std::size_t limit) {
  Json parts = Json::array();
  for (const auto& block : response.thinking_blocks) {
    if (!block.redacted_data) parts.push_back(reasoning_part(redact_and_cut(block.thinking, limit)));
  }
  if (response.thinking_blocks.empty() && !unicode::trim_white_space(response.reasoning_content).empty()) {
    parts.push_back(reasoning_part(redact_and_cut(response.reasoning_content, limit)));
  }
  for (const std::string& block : response.text_blocks) {
    const std::string_view trimmed = unicode::trim_white_space(block);
    if (trimmed.empty()) continue;
    if (trimmed.size() >= kThinkingPrefix.size() && trimmed.starts_with(kThinkingPrefix)) {
      parts.push_back(reasoning_part(
          redact_and_cut(unicode::trim_white_space(trimmed.substr(kThinkingPrefix.size())), limit)));
    } else {
      parts.push_back(text_part(redact_and_cut(trimmed, limit)));
    }
  }
  for (const auto& call : response.tool_calls) {
    parts.push_back(tool_call_part(call.id, call.name, call.input, limit, query_text_allowed));
  }
  Json message = {{"finish_reason", llm::stop_reason_name(response.stop_reason)},
                  {"parts", std::move(parts)},
                  {"role", "assistant"}};
  return Json::array({std::move(message)});
}

void chat_content_attributes(Json& attributes, std::string& system_instructions_digest,
                             std::string_view system_prompt, const std::vector<llm::ChatMessage>& messages,
                             const llm::LLMResponse* response) {
  if (!chat_text_enabled()) return;
  const bool query_text_allowed = query_text_enabled();
  attributes.push_back(int_attribute("norva.new_messages", static_cast<std::uint64_t>(messages.size())));
  const std::string digest = crypto::md5_hex(system_prompt);
  if (digest != system_instructions_digest) {
    system_instructions_digest = digest;
    const std::string redacted = redact_json_secrets(system_prompt);
    attributes.push_back(string_attribute(
        "gen_ai.system_instructions",
        capped_json([&](std::size_t limit) { return system_instructions_json(redacted, limit); })));
  }
  attributes.push_back(string_attribute("gen_ai.input.messages", capped_json([&](std::size_t limit) {
                                          Json array = Json::array();
                                          for (const auto& message : messages) {
                                            array.push_back(input_message_json(message, limit, query_text_allowed));
                                          }
                                          return array;
                                        })));
  if (response != nullptr) {
    attributes.push_back(string_attribute("gen_ai.output.messages", capped_json([&](std::size_t limit) {
                                            return output_messages_json(*response, query_text_allowed, limit);
                                          })));
  }
}

std::string json_field_text(const Json& item, std::string_view name) {
  if (!item.is_object()) return {};
  const auto found = item.find(name);
  if (found == item.end()) return {};
  if (found->is_number()) return found->dump();
  if (found->is_string()) return std::string(unicode::trim_white_space(found->get_ref<const std::string&>()));
  return {};
}

void summarize_note(const Json& item, Json& summaries, std::set<std::string>& seen_ids) {
  if (summaries.size() >= kNoteSummariesPerSpan) return;
  const std::string id = truncate_with_ellipsis(json_field_text(item, "note_id"), 100);
  const std::string title = json_field_text(item, "title");
  Json summary = Json::object();
  if (!id.empty()) {
    if (!seen_ids.insert(id).second) return;
    summary["id"] = id;
  } else if (title.empty()) {
    return;
  }
  if (!title.empty()) summary["title"] = truncate_with_ellipsis(redact_json_secrets(title), 300);
  if (const std::string content = json_field_text(item, "content"); !content.empty()) {
    summary["caption"] = truncate_with_ellipsis(redact_json_secrets(content), 200);
  }
  static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
      {"likes", "likes"}, {"favorites", "favorites"}, {"comments_count", "comments"}};
  for (const auto& [source, target] : kCounts) {
    const std::string value = truncate_with_ellipsis(json_field_text(item, source), 50);
    if (!value.empty()) summary[std::string(target)] = value;
  }
  summaries.push_back(std::move(summary));
}

std::optional<std::string> note_summaries_text(const Json& result) {
  if (!result.is_array()) return std::nullopt;
  Json summaries = Json::array();
  std::set<std::string> seen;
  auto feed_array = [&](const Json& holder, std::string_view key, bool prefer_entity) {
    if (!holder.is_object()) return;
    const auto array = holder.find(key);
    if (array == holder.end() || !array->is_array()) return;
    for (const Json& element : *array) {
      if (prefer_entity && element.is_object()) {
        if (const auto entity = element.find("entity"); entity != element.end()) {
          summarize_note(*entity, summaries, seen);
          continue;
        }
      }
      summarize_note(element, summaries, seen);
    }
  };
  for (const Json& block : result) {
    if (!block.is_object()) continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    Json parsed;
    try {
      parsed = json::parse_strict(text->get_ref<const std::string&>(), {.refuse_duplicate_keys = false});
    } catch (const std::exception&) {
      continue;
    }
    const Json* root = &parsed;
    if (parsed.is_object()) {
      if (const auto data = parsed.find("data"); data != parsed.end()) root = &*data;
    }
    feed_array(*root, "notes", true);
    feed_array(*root, "cards", false);
    if (root->is_object()) {
      if (const auto search = root->find("search"); search != root->end()) feed_array(*search, "cards", false);
    }
    feed_array(*root, "selected_cards", false);
    if (root->is_object()) {
      if (const auto profile = root->find("profile"); profile != root->end()) feed_array(*profile, "note_cards", false);
    }
  }
  if (summaries.empty()) return std::nullopt;
  std::string text = json::dump_lossy(summaries);
  if (text.size() > kContentAttributeMaxBytes) return std::string(kNotesOmitted);
  return text;
}

}  // namespace norva::telemetry
