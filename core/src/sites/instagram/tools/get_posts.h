#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// get_posts: reads posts or Reels by address or shortcode, one after another,
// each with its comments and playable video. Refused addresses, gates and
// unreadable posts become entries with a reason; the batch goes on.
class InstagramGetPostsTool : public agent::AgentTool {
 public:
  explicit InstagramGetPostsTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "get_posts"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::instagram
