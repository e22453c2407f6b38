#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "sites/xhs/tools/xhs_tools.h"

// The search filter tools (apply_search_filters, reset_search_filters), the
// filter selection schema that search embeds, and the compact filters block
// of a search result.
namespace norva::sites::xhs {

// {"type": "string", "enum": options} per filter group, keyed by group.
nlohmann::json filter_group_properties();
// The schema of a filter selection: one optional choice per group.
nlohmann::json filter_selection_schema();

// {"ok": false and "error" when the apply failed, "changed", "active": group
// -> active label} of an apply result; nothing for a non-object or an empty
// one.
std::optional<nlohmann::json> search_filters_block(const nlohmann::json& apply_result);

class ApplySearchFiltersTool final : public XhsDeclaredTool {
 public:
  explicit ApplySearchFiltersTool(const XhsToolState& state)
      : XhsDeclaredTool("apply_search_filters"), page_(state.page) {}
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class ResetSearchFiltersTool final : public XhsDeclaredTool {
 public:
  explicit ResetSearchFiltersTool(const XhsToolState& state)
      : XhsDeclaredTool("reset_search_filters"), page_(state.page) {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// Puts the two filter tools into their slots of the tool sets.
void bind_xhs_search_filter_tools();

}  // namespace norva::sites::xhs
