#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxQueryChars = 512;

// The canonical result type of the route: people, content, companies or all.
std::string search_result_type(const json& input) {
  std::string type = "people";
  if (const auto given = kit::optional_text(input, "result_type")) type = lower_ascii(unicode::trim_white_space(*given));
  if (type == "company") return "companies";
  if (type == "people" || type == "content" || type == "companies" || type == "all") return type;
  throw Error(fmt::format("unsupported LinkedIn search type: {}", type));
}

// The answer when the search page cannot be read: `ok` false and no `url`.
json unreadable(const std::string& query, const std::string& type, const json& state, std::string_view reason) {
  return {{"ok", false}, {"query", query},   {"result_type", type},        {"state", state},
          {"count", 0},  {"results", json::array()}, {"reason", reason}};
}

json search_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                 const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string query = required_text(input, "query");
  if (unicode::char_count(query) > kMaxQueryChars) throw Error("query must contain at most 512 characters");
  const std::string type = search_result_type(input);
  const std::int64_t num = linkedin_num(input);
  const double wait_seconds = linkedin_wait_seconds(input);

  const std::string address = linkedin_route(
      fmt::format("/search/results/{}/?keywords={}", type, url::percent_encode_component(query)));
  navigate_site_page(*page, address, stop);
  const json state = run_checked_browser_tool(*page, kLinkedInSiteId, "searchState",
                                              json{{"query", query}, {"result_type", type}}, wait_seconds, stop);
  if (const auto blocked = blocked_reason(state)) return unreadable(query, type, state, *blocked);
  const bool ok = kit::flag(state, "ok");
  const bool empty = kit::flag(state, "empty");
  if (!ok && !empty) {
    return unreadable(query, type, state, kit::optional_text(state, "error").value_or("search_results_unavailable"));
  }
  json results = json::array();
  std::string results_end;
  if (!empty) {
    PaginatedList found = run_paginated_browser_list(page, context, kLinkedInSiteId, "searchResults",
                                                     json{{"limit", num}, {"result_type", type}}, true);
    results = std::move(found.items);
    results_end = std::move(found.reason);
  }
  std::string current;
  try {
    current = site_page_url(*page, stop);
  } catch (const Error&) {
    // An unreadable address leaves the field empty.
  }
  const std::size_t count = results.is_array() ? results.size() : 0;
  json found = {{"ok", true},   {"query", query},     {"result_type", type}, {"url", current},
                {"count", count}, {"results", results}, {"state", state}};
  if (!results_end.empty()) found["reason"] = results_end;  // why the results held no more
  return found;
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_search_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "search", "Search LinkedIn people, companies, or content matching `query`.",
      object_schema({{"query", {{"type", "string"}, {"maxLength", 512}}},
                     {"result_type", {{"type", "string"}}},
                     {"num", num_schema()},
                     {"wait_seconds", wait_seconds_schema()}},
                    json::array({"query"})),
      search_body);
}

}  // namespace norva::sites::linkedin
