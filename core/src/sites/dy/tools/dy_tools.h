#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_tool.h"
#include "cdp/page_session.h"

// The Douyin agent tools over the run's page: `search`, `page_state` and the
// login wait, and the binding of Douyin's login wait into agent tasks.
namespace norva::sites::dy {

inline constexpr std::string_view kDouyinSiteId = "dy";

std::shared_ptr<agent::AgentTool> new_dy_search_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_dy_page_state_tool(std::shared_ptr<cdp::PageSession> page);
// The login wait under the name it is offered by: `wait_for_login` in the
// Douyin tool list, `wait_for_douyin_login` in an agent task.
std::shared_ptr<agent::AgentTool> new_douyin_login_wait_tool(std::shared_ptr<cdp::PageSession> page,
                                                             std::string name);
std::shared_ptr<agent::AgentTool> new_wait_for_douyin_login_tool(std::shared_ptr<cdp::PageSession> page);

// Binds Douyin's login wait for the tasks that take Douyin. Called once at
// start-up.
void bind_dy_site();

}  // namespace norva::sites::dy
