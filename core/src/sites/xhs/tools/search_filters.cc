#include "sites/xhs/tools/search_filters.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/page/filters.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

constexpr double kFilterToolSettleSeconds = 1.0;

}  // namespace

json filter_group_properties() {
  json properties = json::object();
  for (const XhsSearchFilterGroup& group : SEARCH_FILTER_GROUPS) {
    properties[group.key] = {{"type", "string"}, {"enum", group.options}};
  }
  return properties;
}

json filter_selection_schema() {
  return {{"type", "object"},
          {"description", "Search filter selections by group key."},
          {"properties", filter_group_properties()},
          {"minProperties", 1},
          {"additionalProperties", false}};
}

std::optional<json> search_filters_block(const json& apply_result) {
  if (!apply_result.is_object() || apply_result.empty()) return std::nullopt;
  json block = json::object();
  if (const auto ok = apply_result.find("ok"); ok != apply_result.end() && *ok == false) {
    block["ok"] = false;
    if (const auto error = apply_result.find("error"); error != apply_result.end()) block["error"] = *error;
  }
  if (const auto changed = apply_result.find("changed"); changed != apply_result.end()) block["changed"] = *changed;
  const auto filters = apply_result.find("filters");
  if (filters != apply_result.end() && filters->is_object()) {
    const auto groups = filters->find("groups");
    if (groups != filters->end() && groups->is_array()) {
      std::map<std::string, std::string> active;
      for (const json& group : *groups) {
        if (!group.is_object()) continue;
        const auto key = group.find("key");
        const auto label = group.find("active");
        if (key == group.end() || !key->is_string() || label == group.end() || !label->is_string()) continue;
        active[key->get<std::string>()] = label->get<std::string>();
      }
      if (!active.empty()) block["active"] = active;
    }
  }
  return block;
}

json ApplySearchFiltersTool::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"filters", filter_selection_schema()}}},
          {"required", json::array({"filters"})}};
}

agent::ToolResult ApplySearchFiltersTool::call(json input, const agent::ToolContext& context) {
  const auto filters = input.is_object() ? input.find("filters") : input.end();
  if (filters == input.end()) throw Error("missing filters");
  if (!page_) throw Error("apply_search_filters needs the run's browser page");
  XhsPageContext page;
  page.page = page_;
  return agent::tool_result_json(
      apply_xhs_search_filters(page, *filters, kFilterToolSettleSeconds, context.stop_token()));
}

agent::ToolResult ResetSearchFiltersTool::call(json, const agent::ToolContext& context) {
  if (!page_) throw Error("reset_search_filters needs the run's browser page");
  const std::stop_token stop = context.stop_token();
  XhsPageContext page;
  page.page = page_;
  ensure_xhs_page(page, false, stop);
  json panel = open_xhs_filter_panel(page, kFilterToolSettleSeconds, stop);
  if (!kit::flag(panel, "ok")) {
    close_xhs_filter_panel(page, std::nullopt, stop);
    detect_xhs_block(page, panel, stop);
    return agent::tool_result_json(panel);
  }
  json view = xhs_filter_group_keys(panel);
  // A reset control without a position counts as absent: clicking the
  // page's corner would report a reset that never happened.
  const auto reset = view.find("reset");
  const bool placed = reset != view.end() && reset->is_object() && reset->contains("x") &&
                      reset->contains("y") && reset->at("x").is_number() && reset->at("y").is_number();
  if (placed) {
    page_->click_at(reset->at("x").get<double>(), reset->at("y").get<double>(), stop);
    close_xhs_filter_panel(page, view, stop);
    kit::pause(std::chrono::milliseconds(1000), stop, "reset_search_filters cancelled");
    return agent::tool_result_json(json{{"ok", true}, {"reset", true}});
  }
  close_xhs_filter_panel(page, view, stop);
  json missing{{"ok", false}, {"error", "filter_reset_not_found"}, {"filters", std::move(view)}};
  detect_xhs_block(page, missing, stop);
  return agent::tool_result_json(missing);
}

void bind_xhs_search_filter_tools() {
  bind_xhs_tool_slot("apply_search_filters", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<ApplySearchFiltersTool>(state);
  });
  bind_xhs_tool_slot("reset_search_filters", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<ResetSearchFiltersTool>(state);
  });
}

}  // namespace norva::sites::xhs
