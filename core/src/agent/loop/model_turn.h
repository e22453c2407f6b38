#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "agent/llm/types.h"
#include "agent/tools/tool_context.h"
#include "agent/llm/tool_result_block.h"

// The pieces of one model turn of the step loop: what is offered to the
// model, how its reply enters the history, and how a tool result does.
namespace norva::agent {

using ToolList = std::vector<std::shared_ptr<AgentTool>>;

inline constexpr std::string_view kThinkingPrefix = "[Thinking] ";
inline constexpr std::size_t kAssistantHistoryChars = 320;
inline constexpr std::size_t kToolResultHistoryChars = 30000;
inline constexpr std::size_t kToolResultPreviewChars = 240;

// The configured id when it is not blank (kept as given), else a new one of
// the form YYYYmmdd-HHMMSS-NNNNNN (UTC time, then the clock's nanoseconds
// modulo 1000000).
std::string resolve_run_id(const std::optional<std::string>& configured);

// One definition per tool that is available in this context, in tool order.
std::vector<llm::ToolDefinition> available_tool_definitions(const ToolList& tools,
                                                           const ToolContext& context);

// The first tool whose name equals `name` byte for byte; null when none.
std::shared_ptr<AgentTool> find_tool(const ToolList& tools, std::string_view name);

struct SplitTexts {
  std::vector<std::string> visible;
  // Reasoning a model wrote as text: "[Thinking] ..." blocks, prefix removed.
  std::vector<std::string> thinking;
};
// Each text trimmed; blank ones dropped.
SplitTexts split_thinking_texts(const std::vector<std::string>& texts);

// The assistant message kept in the history: reasoning items, thinking
// blocks in their order (or the plain reasoning text with its structured
// details when there are neither), the visible texts cut to 320 characters,
// then the tool calls (with the arguments text that was not JSON, if any).
// A reply that gives its block order (Anthropic) keeps that order instead.
std::vector<llm::ContentBlock> build_assistant_message(const llm::LLMResponse& reply,
                                                       const std::vector<std::string>& visible);

// A stored reply as the assistant message the loop appended when it arrived.
llm::ChatMessage restore_assistant_message(const llm::LLMResponse& reply);

// The text form of a tool result: the text blocks joined by a blank line, an
// image standing as "[image omitted]".
std::string tool_result_text(const std::vector<ToolResultBlock>& blocks);

// No trimming; longer than `limit` characters: the first `limit` then "…".
std::string preview_text(std::string_view text, std::size_t limit);

// A tool result as the history keeps it: one text block, images replaced by
// a note naming the screenshot file an earlier text block reported, texts
// fitted to 30000 characters, "(empty result)" when nothing is left.
std::vector<ToolResultBlock> compact_history_images(const std::vector<ToolResultBlock>& blocks);

// The same shaping for a tool result replayed from an earlier run.
inline std::vector<ToolResultBlock> restore_tool_results_message(
    const std::vector<ToolResultBlock>& blocks) {
  return compact_history_images(blocks);
}

// True when the text holds a character of the CJK Unified Ideographs block
// (U+4E00 to U+9FFF); picks the Chinese form of the loop's user-facing texts.
bool contains_cjk(std::string_view text);

}  // namespace norva::agent
