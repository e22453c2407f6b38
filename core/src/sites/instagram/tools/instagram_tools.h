#pragma once

#include <memory>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

namespace norva::sites::instagram {

// The Instagram tools over one page session, in their fixed order.
std::vector<std::shared_ptr<agent::AgentTool>> instagram_tools(const std::shared_ptr<cdp::PageSession>& page);

}  // namespace norva::sites::instagram
