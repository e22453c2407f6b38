#include "agent/tools/result_text.h"

#include "util/text.h"

namespace norva::agent {

std::vector<std::string> render_blocks_text(const std::vector<ToolResultBlock>& blocks) {
  std::vector<std::string> texts;
  texts.reserve(blocks.size());
  for (const ToolResultBlock& block : blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      texts.push_back(text->text);
    } else {
      texts.emplace_back("[image omitted]");
    }
  }
  return texts;
}

std::string join_paragraphs(const std::vector<ToolResultBlock>& blocks) {
  return text::join(render_blocks_text(blocks), "\n\n");
}

std::string join_paragraphs(const ToolResult& result) { return join_paragraphs(result.content); }

}  // namespace norva::agent
