#pragma once

#include <any>
#include <array>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// The LinkedIn tool set: ten agent tools over the run's page session that
// read LinkedIn only through the LinkedIn package's browser tools. The same
// tools run as the "linkedin" site commands.
namespace norva::sites::linkedin {

using LinkedInToolList = std::vector<std::shared_ptr<agent::AgentTool>>;

// The tools of the set, in the order the set lists them.
inline constexpr std::array<std::string_view, 10> kLinkedInToolOrder = {
    "search",   "profile", "history",    "company",  "company_people", "related_people",
    "get_posts", "comment", "page_state", "wait_for_linkedin_login"};

// The set in table order, every tool holding the same page session. Builds
// small objects only: nothing reaches the page.
LinkedInToolList linkedin_tools(const std::shared_ptr<cdp::PageSession>& page);

// The site's tool-set builder: linkedin_tools of the page; the other handles
// are not read.
LinkedInToolList build_linkedin_tools(std::shared_ptr<cdp::PageSession> page, const std::any& second,
                                      const std::any& third, std::stop_token stop);

// The login wait alone, the same tool as the set's last entry.
std::shared_ptr<agent::AgentTool> new_wait_for_linkedin_login_tool(std::shared_ptr<cdp::PageSession> page);

// Binds the LinkedIn tool set and, for tasks that take LinkedIn, the login
// wait. Called once at start-up; binding again replaces earlier bindings.
void bind_linkedin_site();

// The tools of this module, one by one.
std::shared_ptr<agent::AgentTool> new_linkedin_search_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_profile_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_history_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_company_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_company_people_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_related_people_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_page_state_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_get_posts_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_linkedin_comment_tool(std::shared_ptr<cdp::PageSession> page);

}  // namespace norva::sites::linkedin
