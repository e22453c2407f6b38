#include <fmt/format.h>

#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

json company_people_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                         const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string company = agent::missing_required_argument(input, "company");
  const std::string address = linkedin_company_url(company, true);
  const json args = {{"limit", linkedin_num(input)}};
  const double wait_seconds = linkedin_wait_seconds(input);
  navigate_site_page(*page, address, stop);
  // The waited answer decides a blocked page; the answer returned is a fresh
  // read, which the run archives.
  const json waited = run_checked_browser_tool(*page, kLinkedInSiteId, "companyPeople", args, wait_seconds, stop);
  if (const auto blocked = blocked_reason(waited)) {
    return set_result_reason(json{{"company", company}, {"url", address}, {"state", waited}}, *blocked);
  }
  return run_paginated_browser_tool(page, context, kLinkedInSiteId, "companyPeople", args, false);
}

json related_people_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                         const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string target = agent::missing_required_argument(input, "target");
  std::string address;
  if (auto parsed = parse_linkedin_url(target)) {
    address = std::move(*parsed);
  } else {
    address = linkedin_route(fmt::format("/in/{}/", validate_linkedin_id(target)));
  }
  const json args = {{"limit", linkedin_num(input)}};
  const double wait_seconds = linkedin_wait_seconds(input);
  navigate_site_page(*page, address, stop);
  // Only the wait; the final read below decides.
  run_checked_browser_tool(*page, kLinkedInSiteId, "relatedPeople", args, wait_seconds, stop);
  const json answer = run_paginated_browser_tool(page, context, kLinkedInSiteId, "relatedPeople", args, false);
  if (const auto blocked = blocked_reason(answer)) {
    return set_result_reason(json{{"target", target}, {"url", address}, {"state", answer}}, *blocked);
  }
  return answer;
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_company_people_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "company_people",
      "Read visible People you may know suggestions on a LinkedIn company people page.",
      object_schema(
          {{"company", {{"type", "string"}}}, {"num", num_schema()}, {"wait_seconds", wait_seconds_schema()}},
          json::array({"company"})),
      company_people_body);
}

std::shared_ptr<agent::AgentTool> new_linkedin_related_people_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "related_people",
      "Read explicitly labelled related-people sections on a LinkedIn profile or company page.",
      object_schema(
          {{"target", {{"type", "string"}}}, {"num", num_schema()}, {"wait_seconds", wait_seconds_schema()}},
          json::array({"target"})),
      related_people_body);
}

}  // namespace norva::sites::linkedin
