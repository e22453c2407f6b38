#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// The pauses of the write, in one place so that tests can shorten them.
struct CommentTiming {
  std::chrono::milliseconds baseline_pause{500};
  std::chrono::milliseconds editor_pause{150};
  std::chrono::milliseconds read_back_pause{150};
  std::chrono::milliseconds read_back_budget{5000};
  std::chrono::milliseconds observe_pause{500};
};
CommentTiming& instagram_comment_timing();

// Throws unless the text is a comment this tool may type: non-blank, no
// white space at its edges, at most 10000 characters, and no line break or
// other control character (a typed line feed would press Enter and submit
// the box before the write is reserved).
void check_instagram_comment_text(const std::string& text);

// comment: posts one comment with exactly the given text under exactly the
// given post, once per account, post and text, guarded by an action receipt.
class InstagramCommentTool : public agent::AgentTool {
 public:
  explicit InstagramCommentTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "comment"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::instagram
