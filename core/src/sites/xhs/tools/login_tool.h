#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/xhs/tools/xhs_tools.h"

// wait_for_login: after a tool met the login wall, keeps the tab on
// Xiaohongshu and waits until the person at the browser has signed in or
// the time limit passes, as a member of the process-wide login-wait
// registry under the run's key.
namespace norva::sites::xhs {

class WaitForLoginTool final : public XhsDeclaredTool {
 public:
  explicit WaitForLoginTool(const XhsToolState& state) : XhsDeclaredTool("wait_for_login"), page_(state.page) {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// Puts wait_for_login into its slot of the tool sets.
void bind_xhs_login_tool();

}  // namespace norva::sites::xhs
