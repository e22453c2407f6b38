#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// The account records of an accountSuggestions `accounts` array, in order.
nlohmann::json instagram_account_records(const nlohmann::json& accounts);

// search_accounts: opens the home page's Search panel, types the query and
// returns the suggested accounts in the dropdown's order.
class InstagramSearchAccountsTool : public agent::AgentTool {
 public:
  explicit InstagramSearchAccountsTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "search_accounts"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::instagram
