#include "sites/instagram/tools/accounts.h"

#include <algorithm>
#include <chrono>

#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/records.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

json failure(const std::string& query, std::string_view stage, const json& last, std::string_view reason) {
  return set_result_reason(
      {{"query", query}, {std::string(stage), last}, {"count", 0}, {"accounts", json::array()}}, reason);
}

}  // namespace

json instagram_account_records(const json& accounts) {
  json records = json::array();
  if (!accounts.is_array()) return records;
  for (const json& item : accounts) {
    const json element = item.is_object() ? item : json::object();
    json record = {{"username", kit::text(element, "username")},
                   {"name", kit::text(element, "name")},
                   {"url", kit::text(element, "url")}};
    if (const std::string subtitle = kit::text(element, "subtitle"); !subtitle.empty()) record["subtitle"] = subtitle;
    if (const std::string avatar = kit::text(element, "avatar_url"); !avatar.empty()) record["avatar_url"] = avatar;
    records.push_back(std::move(record));
  }
  return records;
}

std::string InstagramSearchAccountsTool::description() const {
  return "Find Instagram accounts. Opens the homepage Search control, types the query, and returns the suggested "
         "accounts in dropdown order. Does not search posts.";
}

json InstagramSearchAccountsTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"maxLength", 512}}},
            {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
          {"required", json::array({"query"})}};
}

agent::ToolResult InstagramSearchAccountsTool::call(json input, const agent::ToolContext& context) {
  const auto stop = context.stop_token();
  const std::string query = instagram_query_arg(input);
  const double wait_seconds = instagram_number_arg(input, "wait_seconds", 30, 1, 330);
  navigate_site_page(*page_, kInstagramHomeUrl, stop);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(std::min(wait_seconds, 15.0)));
  json open;
  for (;;) {
    open = collect_paginated_browser_tool(page_, context, kInstagramSiteId, "openSearch", std::nullopt, false);
    const bool settled = blocked_reason(open) || kit::flag(open, "already_open") ||
                         (open.is_object() && open.contains("x") && open["x"].is_number());
    if (settled || std::chrono::steady_clock::now() >= deadline) break;
    kit::pause(poll_timing().interval, stop, "Instagram account search cancelled");
  }
  if (const auto gate = blocked_reason(open)) return agent::tool_result_json(failure(query, "open", open, *gate));
  if (!kit::flag(open, "already_open")) {
    const auto point = instagram_owned_point(open, false);
    if (!point) {
      return agent::tool_result_json(failure(query, "open", open, kit::status_or(open, "search_control_not_found")));
    }
    page_->click_at(point->first, point->second, stop);
    open = run_checked_browser_tool(*page_, kInstagramSiteId, "openSearch", std::nullopt, std::min(wait_seconds, 10.0),
                                    stop);
    if (!kit::flag(open, "already_open")) {
      return agent::tool_result_json(failure(query, "open", open, "search_input_not_found"));
    }
  }
  const json typed =
      collect_paginated_browser_tool(page_, context, kInstagramSiteId, "setSearchQuery", json{{"query", query}}, false);
  if (!kit::flag(typed, "ok")) {
    return agent::tool_result_json(failure(query, "typed", typed, kit::status_or(typed, "query_rejected")));
  }
  const json state =
      run_checked_browser_tool(*page_, kInstagramSiteId, "accountSuggestions", json{{"query", query}}, wait_seconds, stop);
  if (const auto gate = blocked_reason(state)) return agent::tool_result_json(failure(query, "state", state, *gate));
  if (!kit::flag(state, "ok")) {
    return agent::tool_result_json(
        failure(query, "state", state, kit::status_or(state, "account_suggestions_unavailable")));
  }
  return agent::tool_result_json(
      {{"query", query}, {"accounts", instagram_account_records(state.is_object() && state.contains("accounts") ? state["accounts"] : json())}});
}

}  // namespace norva::sites::instagram
