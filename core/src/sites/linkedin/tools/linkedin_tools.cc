#include "sites/linkedin/tools/linkedin_tools.h"

#include <iterator>
#include <utility>

#include "sites/linkedin/hosts.h"
#include "sites/site_definitions.h"

namespace norva::sites::linkedin {

namespace {

// The set, in the order it lists its tools. A tool is made fresh for every
// set, so two sets never share tool objects.
using LinkedInToolMaker = std::shared_ptr<agent::AgentTool> (*)(std::shared_ptr<cdp::PageSession> page);
struct LinkedInToolEntry {
  std::string_view name;
  LinkedInToolMaker make;
};
constexpr LinkedInToolEntry kLinkedInTools[] = {
    {"search", new_linkedin_search_tool},
    {"profile", new_linkedin_profile_tool},
    {"history", new_linkedin_history_tool},
    {"company", new_linkedin_company_tool},
    {"company_people", new_linkedin_company_people_tool},
    {"related_people", new_linkedin_related_people_tool},
    {"get_posts", new_linkedin_get_posts_tool},
    {"comment", new_linkedin_comment_tool},
    {"page_state", new_linkedin_page_state_tool},
    {"wait_for_linkedin_login", new_wait_for_linkedin_login_tool},
};

constexpr bool linkedin_table_follows_the_order() {
  if (std::size(kLinkedInTools) != kLinkedInToolOrder.size()) return false;
  for (std::size_t i = 0; i < kLinkedInToolOrder.size(); ++i) {
    if (kLinkedInTools[i].name != kLinkedInToolOrder[i]) return false;
  }
  return true;
}
static_assert(linkedin_table_follows_the_order(), "the LinkedIn tool table lists the tools in kLinkedInToolOrder");

LinkedInToolList login_wait_set(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                std::stop_token) {
  return {new_wait_for_linkedin_login_tool(std::move(page))};
}

}  // namespace

LinkedInToolList linkedin_tools(const std::shared_ptr<cdp::PageSession>& page) {
  LinkedInToolList tools;
  tools.reserve(std::size(kLinkedInTools));
  for (const LinkedInToolEntry& entry : kLinkedInTools) tools.push_back(entry.make(page));
  return tools;
}

LinkedInToolList build_linkedin_tools(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                      std::stop_token) {
  return linkedin_tools(page);
}

void bind_linkedin_site() {
  bind_site_tools(kLinkedInSiteId, build_linkedin_tools);
  // A task that takes LinkedIn gets the login wait alone: it reads LinkedIn
  // through the package's browser tools.
  bind_site_agent_tools(kLinkedInSiteId, login_wait_set);
  bind_site_login_wait(kLinkedInSiteId, login_wait_set);
}

}  // namespace norva::sites::linkedin
