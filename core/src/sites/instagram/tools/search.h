#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// Closes an opened post over the search grid: its own close control when the
// page reports it owned, else Escape; then waits up to 8 s for the grid.
void close_instagram_search_overlay(const cdp::PageSession& page, std::stop_token stop);

// search: finds posts and Reels by keyword; opens each card with one trusted
// click, reads it with its comments and closes it, or with `preview` returns
// the grid cards alone.

class InstagramSearchTool : public agent::AgentTool {
 public:
  explicit InstagramSearchTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "search"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::instagram
