#include "sites/linkedin/tools/linkedin_tools.h"

#include <utility>

#include "sites/kit/tool_table.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/site_facts.h"
#include "sites/site_definitions.h"

namespace norva::sites::linkedin {

namespace {

// The set, in the order it lists its tools.
constexpr kit::ToolEntry kLinkedInTools[] = {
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
static_assert(kit::lists_in_order(kLinkedInTools, kLinkedInToolOrder),
              "the LinkedIn tool table lists the tools in kLinkedInToolOrder");

LinkedInToolList login_wait_set(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                std::stop_token) {
  return {new_wait_for_linkedin_login_tool(std::move(page))};
}

}  // namespace

LinkedInToolList linkedin_tools(const std::shared_ptr<cdp::PageSession>& page) {
  return kit::make_tools(kLinkedInTools, page);
}

LinkedInToolList build_linkedin_tools(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                      std::stop_token) {
  return linkedin_tools(page);
}

void bind_linkedin_site() {
  bind_site_facts(kLinkedInSiteId, linkedin_site_facts());
  bind_site_tools(kLinkedInSiteId, build_linkedin_tools);
  // A task that takes LinkedIn gets the login wait alone: it reads LinkedIn
  // through the package's browser tools.
  bind_site_agent_tools(kLinkedInSiteId, login_wait_set);
  bind_site_login_wait(kLinkedInSiteId, login_wait_set);
}

}  // namespace norva::sites::linkedin
