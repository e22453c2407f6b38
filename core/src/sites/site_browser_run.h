#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"
#include "sites/site_navigation.h"

// Running one declared browser tool of a site skill for the model, with list
// tools that have a scrolling companion collected across scroll positions
// (de-duplicated by item key, merged when seen again) and every result
// archived like the results of the site tool sets.
namespace norva::sites {

// The pauses after each scroll; tests shorten them.
struct PaginationTiming {
  std::chrono::milliseconds comments_pause{700};
  std::chrono::milliseconds other_pause{900};
};
PaginationTiming& pagination_timing();

// The scrolling companion the site bound for a list-reading browser tool, or
// nothing.
std::optional<std::string> scroll_tool_for(std::string_view site, std::string_view tool);

// The key that identifies a collected item: "<field>:<text>" for the first
// non-blank id field, else "content:<author>\n<text>\n<time>", else its JSON.
std::string collected_item_key(const nlohmann::json& item);
// Adds one page of items: a known key merges into the stored item in place
// (merge_post_fields), a new one is appended.
void merge_collected_items(nlohmann::json& items, std::map<std::string, std::size_t>& index,
                           const nlohmann::json& page);

// What a paginated collection read; whether it ended below its limit
// because the list stopped growing although its scrolls moved (the list has
// no more); and, whenever it ended below its limit, why: that end reason,
// "scroll_had_no_effect" when no scroll moved the page, or
// "deadline_reached" when its pass limit cut a list still growing.
struct PaginatedList {
  nlohmann::json items = nlohmann::json::array();
  bool ended_short = false;
  std::string reason;
  // The limit the collection read to; 0 for a single reading.
  std::int64_t limit = 0;
};

// The reason a result gives for a list that stopped growing below its limit:
// "end_reached" for comments, "feed_exhausted" for every other list.
std::string_view list_end_reason(std::string_view tool);

// Reads up to `limit` (args' limit, 1..100, else 100) items across scroll
// positions: at most 40 reading passes, ending early after 4 passes that add
// nothing (2 once the companion reported the end). A companion answer with a
// boolean `moved` says whether its scroll moved the page. Throws the first
// error.
PaginatedList collect_paginated_list(const cdp::PageSession& session, std::string_view site, std::string_view tool,
                                     std::string_view companion, const std::optional<nlohmann::json>& args,
                                     std::stop_token stop);
inline nlohmann::json collect_paginated_browser_tool(const cdp::PageSession& session, std::string_view site,
                                                     std::string_view tool, std::string_view companion,
                                                     const std::optional<nlohmann::json>& args,
                                                     std::stop_token stop) {
  return collect_paginated_list(session, site, tool, companion, args, std::move(stop)).items;
}

// Runs the tool once, or collected when `paginate` holds, the tool has a
// companion and `viewport_only` is not true; then archives the result into
// the run (raw artifact, note archive). Throws the tool's error.
PaginatedList run_paginated_browser_list(const std::shared_ptr<cdp::PageSession>& session,
                                         const agent::ToolContext& context, std::string_view site,
                                         std::string_view tool, const std::optional<nlohmann::json>& args,
                                         bool paginate);
inline nlohmann::json run_paginated_browser_tool(const std::shared_ptr<cdp::PageSession>& session,
                                                 const agent::ToolContext& context, std::string_view site,
                                                 std::string_view tool, const std::optional<nlohmann::json>& args,
                                                 bool paginate) {
  return run_paginated_browser_list(session, context, site, tool, args, paginate).items;
}
inline nlohmann::json collect_paginated_browser_tool(const std::shared_ptr<cdp::PageSession>& session,
                                                     const agent::ToolContext& context, std::string_view site,
                                                     std::string_view tool,
                                                     const std::optional<nlohmann::json>& args, bool paginate) {
  return run_paginated_browser_tool(session, context, site, tool, args, paginate);
}

class RunSiteBrowserTool : public agent::AgentTool {
 public:
  RunSiteBrowserTool(std::shared_ptr<cdp::PageSession> page, SelectedSources selected)
      : page_(std::move(page)), selected_(std::move(selected)) {}
  std::string name() const override { return "run_site_browser_tool"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  SelectedSources selected_;
};

}  // namespace norva::sites
