#pragma once

#include <string>
#include <vector>

#include "agent/llm/tool_result_block.h"
#include "agent/tools/tool_result.h"

namespace norva::agent {

// One text per block, in order: a text block's text unchanged, an image as
// "[image omitted]" (images never enter a text form).
std::vector<std::string> render_blocks_text(const std::vector<ToolResultBlock>& blocks);

// The rendered blocks joined with a blank line between two of them; empty
// for no blocks.
std::string join_paragraphs(const std::vector<ToolResultBlock>& blocks);
std::string join_paragraphs(const ToolResult& result);

}  // namespace norva::agent
