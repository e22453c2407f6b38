#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// The profile record of a profileDetail reading and its grid.
nlohmann::json instagram_profile_record(const nlohmann::json& detail, const nlohmann::json& grid);
// The post cards of profilePosts items, in order.
nlohmann::json instagram_post_cards(const nlohmann::json& items);

// profile: reads a profile header and its grid cards, with the view counts
// only the Reels tab shows.

class InstagramProfileTool : public agent::AgentTool {
 public:
  explicit InstagramProfileTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "profile"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::instagram
