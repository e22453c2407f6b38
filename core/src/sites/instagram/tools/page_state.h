#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// `wait_seconds` as page_state reads it: any JSON number, else 30; then held
// within 1 to 330.
double page_state_wait_seconds(const nlohmann::json& input);

// page_state: opens Instagram unless the page is already there, waits for the
// page to settle (rendered, or stopped by a gate) and returns a fresh pageState
// reading, failed when the reading's `ok` is false.
class InstagramPageStateTool : public agent::AgentTool {
 public:
  explicit InstagramPageStateTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "page_state"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

std::shared_ptr<agent::AgentTool> new_instagram_page_state_tool(std::shared_ptr<cdp::PageSession> page);

}  // namespace norva::sites::instagram
