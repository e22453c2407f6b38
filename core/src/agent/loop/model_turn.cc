#include "agent/loop/model_turn.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/tools/result_text.h"
#include "agent/tools/tool_output_fit.h"
#include "util/unicode.h"

namespace norva::agent {
namespace {

constexpr std::string_view kScreenshotMarker = "Screenshot saved to ";

bool is_white(char32_t c) { return unicode::is_white_space(c); }

// The characters after the marker up to the first white space, trimmed.
std::string screenshot_path_in(std::string_view text) {
  const auto at = text.find(kScreenshotMarker);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + kScreenshotMarker.size());
  std::size_t pos = 0;
  std::size_t end = rest.size();
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (is_white(unicode::decode_next(rest, next))) {
      end = pos;
      break;
    }
    pos = next;
  }
  return std::string(utf8::trim(rest.substr(0, end)));
}

}  // namespace

std::string resolve_run_id(const std::optional<std::string>& configured) {
  if (configured && !utf8::trim(*configured).empty()) return *configured;
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return fmt::format("{}-{:06}", stamp, nanos);
}

std::vector<llm::ToolDefinition> available_tool_definitions(const ToolList& tools,
                                                           const ToolContext& context) {
  std::vector<llm::ToolDefinition> definitions;
  for (const auto& tool : tools) {
    if (!tool->is_available(context)) continue;
    definitions.push_back({tool->name(), tool->description(), tool->input_schema()});
  }
  return definitions;
}

std::shared_ptr<AgentTool> find_tool(const ToolList& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

SplitTexts split_thinking_texts(const std::vector<std::string>& texts) {
  SplitTexts split;
  for (const auto& text : texts) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with(kThinkingPrefix)) {
      split.thinking.emplace_back(utf8::trim(trimmed.substr(kThinkingPrefix.size())));
    } else {
      split.visible.emplace_back(trimmed);
    }
  }
  return split;
}

namespace {

// The reply's blocks in the order they came, when it says which (Anthropic):
// its thinking goes back where it stood between text and tool calls. None
// when the order does not match the reply's lists (a damaged record).
std::optional<std::vector<llm::ContentBlock>> blocks_in_reply_order(const llm::LLMResponse& reply) {
  using llm::ContentBlock;
  if (reply.block_order.empty() || !reply.reasoning_items.empty()) return std::nullopt;
  std::vector<ContentBlock> blocks;
  std::size_t thinking = 0;
  std::size_t text = 0;
  std::size_t call = 0;
  for (const auto& kind : reply.block_order) {
    if (kind == "thinking" && thinking < reply.thinking_blocks.size()) {
      const auto& block = reply.thinking_blocks[thinking++];
      blocks.emplace_back(ContentBlock::Thinking{block.thinking, block.signature, block.redacted_data});
    } else if (kind == "text" && text < reply.text_blocks.size()) {
      // The same shaping as the visible texts of an unordered reply.
      const SplitTexts split = split_thinking_texts({reply.text_blocks[text++]});
      for (const auto& visible : split.visible) {
        std::string kept = truncate_chars(visible, kAssistantHistoryChars);
        if (!kept.empty()) blocks.emplace_back(ContentBlock::Text{std::move(kept)});
      }
    } else if (kind == "tool_use" && call < reply.tool_calls.size()) {
      const auto& use = reply.tool_calls[call++];
      blocks.emplace_back(ContentBlock::ToolUse{use.id, use.name, use.input, use.raw_arguments});
    } else {
      return std::nullopt;
    }
  }
  if (thinking != reply.thinking_blocks.size() || text != reply.text_blocks.size() ||
      call != reply.tool_calls.size()) {
    return std::nullopt;
  }
  return blocks;
}

}  // namespace

std::vector<llm::ContentBlock> build_assistant_message(const llm::LLMResponse& reply,
                                                       const std::vector<std::string>& visible) {
  using llm::ContentBlock;
  if (auto ordered = blocks_in_reply_order(reply)) return std::move(*ordered);
  std::vector<ContentBlock> blocks;
  for (const auto& item : reply.reasoning_items) blocks.emplace_back(ContentBlock::ReasoningItem{item});
  for (const auto& thinking : reply.thinking_blocks) {
    blocks.emplace_back(ContentBlock::Thinking{thinking.thinking, thinking.signature, thinking.redacted_data});
  }
  if (reply.reasoning_items.empty() && reply.thinking_blocks.empty() &&
      (!utf8::trim(reply.reasoning_content).empty() || !reply.reasoning_details.empty())) {
    blocks.emplace_back(ContentBlock::Reasoning{reply.reasoning_content, reply.reasoning_details});
  }
  for (const auto& text : visible) {
    std::string kept = truncate_chars(text, kAssistantHistoryChars);
    if (kept.empty()) continue;
    blocks.emplace_back(ContentBlock::Text{std::move(kept)});
  }
  for (const auto& call : reply.tool_calls) {
    blocks.emplace_back(ContentBlock::ToolUse{call.id, call.name, call.input, call.raw_arguments});
  }
  return blocks;
}

llm::ChatMessage restore_assistant_message(const llm::LLMResponse& reply) {
  const SplitTexts split = split_thinking_texts(reply.text_blocks);
  return llm::ChatMessage::assistant(build_assistant_message(reply, split.visible));
}

std::string tool_result_text(const std::vector<ToolResultBlock>& blocks) { return join_paragraphs(blocks); }

std::string preview_text(std::string_view text, std::size_t limit) {
  if (utf8::char_count(text) <= limit) return std::string(text);
  std::string out(utf8::take_chars(text, limit));
  out += "…";
  return out;
}

std::vector<ToolResultBlock> compact_history_images(const std::vector<ToolResultBlock>& blocks) {
  std::string screenshot;
  std::vector<std::string> pieces;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      if (screenshot.empty()) screenshot = screenshot_path_in(text->text);
      std::string fitted = fit_tool_output(text->text, kToolResultHistoryChars);
      if (!utf8::trim(fitted).empty()) pieces.push_back(std::move(fitted));
    } else if (screenshot.empty()) {
      pieces.emplace_back("[Image omitted from history.]");
    } else {
      pieces.push_back(fmt::format("[Image omitted from history. Screenshot file: {}.]", screenshot));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += pieces[i];
  }
  std::string result(utf8::trim(joined));
  if (utf8::char_count(result) > kToolResultHistoryChars) {
    result = fit_tool_output(result, kToolResultHistoryChars);
  }
  if (result.empty()) result = "(empty result)";
  return {text_block(std::move(result))};
}

bool contains_cjk(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::decode_next(text, pos);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

}  // namespace norva::agent
