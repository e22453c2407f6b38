#include "sites/linkedin/tools/linkedin_tools.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sites/linkedin/hosts.h"
#include "sites/site_definitions.h"
#include "util/error.h"

namespace norva::sites::linkedin {

namespace {

// The tools another module supplies.
constexpr std::array<std::string_view, 2> kSlots = {"get_posts", "comment"};

struct Slots {
  std::mutex mutex;
  std::map<std::string, LinkedInToolMaker, std::less<>> makers;  // guarded by mutex
};

Slots& slots() {
  static Slots instance;
  return instance;
}

LinkedInToolMaker bound_slot(std::string_view name) {
  std::lock_guard lock(slots().mutex);
  const auto it = slots().makers.find(name);
  return it == slots().makers.end() ? LinkedInToolMaker() : it->second;
}

LinkedInToolList login_wait_set(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                std::stop_token) {
  return {new_wait_for_linkedin_login_tool(std::move(page))};
}

}  // namespace

void bind_linkedin_tool_slot(std::string_view name, LinkedInToolMaker maker) {
  if (std::find(kSlots.begin(), kSlots.end(), name) == kSlots.end()) {
    throw Error(fmt::format("{} is not a slot of the LinkedIn tool set", name));
  }
  std::lock_guard lock(slots().mutex);
  slots().makers.insert_or_assign(std::string(name), std::move(maker));
}

LinkedInToolList linkedin_tools(const std::shared_ptr<cdp::PageSession>& page) {
  LinkedInToolList tools;
  tools.reserve(kLinkedInToolOrder.size());
  for (const std::string_view name : kLinkedInToolOrder) {
    std::shared_ptr<agent::AgentTool> tool;
    if (name == "search") {
      tool = new_linkedin_search_tool(page);
    } else if (name == "profile") {
      tool = new_linkedin_profile_tool(page);
    } else if (name == "history") {
      tool = new_linkedin_history_tool(page);
    } else if (name == "company") {
      tool = new_linkedin_company_tool(page);
    } else if (name == "company_people") {
      tool = new_linkedin_company_people_tool(page);
    } else if (name == "related_people") {
      tool = new_linkedin_related_people_tool(page);
    } else if (name == "page_state") {
      tool = new_linkedin_page_state_tool(page);
    } else if (name == "wait_for_linkedin_login") {
      tool = new_wait_for_linkedin_login_tool(page);
    } else if (const LinkedInToolMaker maker = bound_slot(name)) {
      tool = maker(page);
    }
    if (tool) tools.push_back(std::move(tool));
  }
  return tools;
}

LinkedInToolList build_linkedin_tools(std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                      std::stop_token) {
  return linkedin_tools(page);
}

void bind_linkedin_site() {
  bind_linkedin_tool_slot("get_posts", new_linkedin_get_posts_tool);
  bind_linkedin_tool_slot("comment", new_linkedin_comment_tool);
  bind_site_tools(kLinkedInSiteId, build_linkedin_tools);
  // A task that takes LinkedIn gets the login wait alone: it reads LinkedIn
  // through the package's browser tools.
  bind_site_agent_tools(kLinkedInSiteId, login_wait_set);
  bind_site_login_wait(kLinkedInSiteId, login_wait_set);
}

}  // namespace norva::sites::linkedin
