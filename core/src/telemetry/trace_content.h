#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"

// The content attributes of trace spans: the model's system instructions,
// input and output messages as generative-AI message JSON, and short
// summaries of the notes query tools found. Every conversation text is
// redacted and cut before it is written.
namespace norva::telemetry {

// Per-text character limits of the first and second attempt, and the
// largest serialised content attribute.
inline constexpr std::size_t kContentTextLimit = 20'000;
inline constexpr std::size_t kContentTextRetryLimit = 2'000;
inline constexpr std::size_t kContentAttributeMaxBytes = 150'000;
inline constexpr std::size_t kToolArgumentsMaxChars = 500;
inline constexpr std::size_t kNoteSummariesPerSpan = 25;

// [{"content": text cut to limit, "type": "text"}]
nlohmann::json system_instructions_json(std::string_view text, std::size_t limit);
// {"parts": [...], "role": "user" | "assistant" | "tool"}
nlohmann::json input_message_json(const llm::ChatMessage& message, std::size_t limit, bool query_text_allowed);
nlohmann::json message_parts_json(const std::vector<llm::ContentBlock>& blocks, std::size_t limit,
                                  bool query_text_allowed);
// {"id", "response": the result's texts joined with line feeds, redacted and
// cut, "type": "tool_call_response"}
nlohmann::json tool_call_response_part(const llm::ContentBlock::ToolResult& result, std::size_t limit);
// [{"finish_reason", "parts", "role": "assistant"}]
nlohmann::json output_messages_json(const llm::LLMResponse& response, bool query_text_allowed, std::size_t limit);

// Appends norva.new_messages, gen_ai.system_instructions (only when the
// prompt's digest differs from `system_instructions_digest`, which is then
// updated), gen_ai.input.messages and, with a response,
// gen_ai.output.messages. Nothing when chat text capture is off.
void chat_content_attributes(nlohmann::json& attributes, std::string& system_instructions_digest,
                             std::string_view system_prompt, const std::vector<llm::ChatMessage>& messages,
                             const llm::LLMResponse* response);

// The member's decimal text (number) or trimmed text (string); empty for
// anything else or a missing member.
std::string json_field_text(const nlohmann::json& item, std::string_view name);

// Adds the summary of one note (id, title, caption, counts) unless 25 exist
// already, its id was seen, or it has neither id nor title.
void summarize_note(const nlohmann::json& item, nlohmann::json& summaries, std::set<std::string>& seen_ids);

// The norva.notes value of a query tool's result (an array of content
// blocks): the compact JSON of the note summaries, or nothing when there are
// none.
std::optional<std::string> note_summaries_text(const nlohmann::json& result);

}  // namespace norva::telemetry
