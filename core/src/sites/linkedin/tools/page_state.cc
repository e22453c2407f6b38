#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

json page_state_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                     const agent::ToolContext& context) {
  const double wait_seconds = linkedin_wait_seconds(input);
  ensure_site_page(*page, kLinkedInDomain, kLinkedInHomeUrl, context.stop_token());
  // Only the wait for the page to answer; the answer is the fresh reading
  // below, which never carries this wait's "timeout".
  run_checked_browser_tool(*page, kLinkedInSiteId, "pageState", std::nullopt, wait_seconds, context.stop_token());
  return run_paginated_browser_tool(page, context, kLinkedInSiteId, "pageState", std::nullopt, false);
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_page_state_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "page_state",
      "Open or reuse LinkedIn and return the current route, login gate, and hydration state.",
      object_schema({{"wait_seconds", wait_seconds_schema()}}), page_state_body);
}

}  // namespace norva::sites::linkedin
