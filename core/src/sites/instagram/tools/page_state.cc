#include "sites/instagram/tools/page_state.h"

#include <algorithm>

#include "sites/instagram/hosts.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr double kDefaultWaitSeconds = 30;
constexpr double kMinWaitSeconds = 1;
constexpr double kMaxWaitSeconds = 330;

}  // namespace

double page_state_wait_seconds(const json& input) {
  double seconds = kDefaultWaitSeconds;
  if (input.is_object()) {
    const auto found = input.find("wait_seconds");
    if (found != input.end() && found->is_number()) seconds = found->get<double>();
  }
  return std::clamp(seconds, kMinWaitSeconds, kMaxWaitSeconds);
}

std::string InstagramPageStateTool::description() const {
  return "Open or reuse Instagram and return the current route, login gate, and hydration state.";
}

json InstagramPageStateTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}}};
}

agent::ToolResult InstagramPageStateTool::call(json input, const agent::ToolContext& context) {
  const double wait_seconds = page_state_wait_seconds(input);
  ensure_site_page(*page_, kInstagramDomain, kInstagramHomeUrl, context.stop_token());
  // Only the wait for the page to settle; the answer is the fresh reading
  // below, which never carries this wait's "timeout".
  run_checked_browser_tool(*page_, kInstagramSiteId, "pageState", std::nullopt, wait_seconds, context.stop_token());
  const json state = collect_paginated_browser_tool(page_, context, kInstagramSiteId, "pageState", std::nullopt, false);
  return agent::tool_result_json(state);
}

std::shared_ptr<agent::AgentTool> new_instagram_page_state_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<InstagramPageStateTool>(std::move(page));
}

}  // namespace norva::sites::instagram
