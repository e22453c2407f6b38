#include "sites/xhs/page/filters.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "sites/kit/page_diagnostics.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {

const std::array<XhsSearchFilterGroup, 5> XHS_SEARCH_FILTERS = {{
    {"sort", "排序依据", {"综合", "最新", "最多点赞", "最多评论", "最多收藏"}},
    {"note_type", "笔记类型", {"不限", "视频", "图文"}},
    {"publish_time", "发布时间", {"不限", "一天内", "一周内", "半年内"}},
    {"search_scope", "搜索范围", {"不限", "已看过", "未看过", "已关注"}},
    {"distance", "位置距离", {"不限", "同城", "附近"}},
}};

namespace {

using nlohmann::json;

void filter_pause(std::chrono::milliseconds duration, std::stop_token stop) {
  kit::pause(duration, stop, "Xiaohongshu search filters cancelled");
}

const cdp::PageSession& filter_page(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

bool filter_group_shown(const json& view, std::string_view key) {
  const auto groups = view.is_object() ? view.find("groups") : view.end();
  if (groups == view.end() || !groups->is_array()) return false;
  return std::any_of(groups->begin(), groups->end(), [key](const json& group) {
    const auto it = group.is_object() ? group.find("key") : group.end();
    return it != group.end() && it->is_string() && it->get_ref<const std::string&>() == key;
  });
}

constexpr std::string_view kScrollToTop =
    "window.scrollTo({ left: 0, top: 0, behavior: 'instant' }); return { ok: true, y: scrollY };";

}  // namespace

Error filter_option_error(std::string_view key) {
  return Error(fmt::format("filter option must be a non-empty string: {}", key));
}

XhsFilterSelection resolve_xhs_filter_selection(const XhsSearchFilterGroup& group, const json& request) {
  const auto it = request.is_object() ? request.find(group.key) : request.end();
  if (it == request.end()) return {group.key, group.options.front()};
  if (!it->is_string()) throw filter_option_error(group.key);
  const std::string label(unicode::trim_white_space(it->get_ref<const std::string&>()));
  if (label.empty()) throw filter_option_error(group.key);
  if (std::find(group.options.begin(), group.options.end(), label) == group.options.end()) {
    throw Error(fmt::format("unsupported filter option for {}: {}", group.key, label));
  }
  return {group.key, label};
}

std::vector<XhsFilterSelection> parse_xhs_filter_request(const json& filters) {
  if (!filters.is_object()) throw Error("filters must be object");
  if (filters.empty()) throw Error("filters must include at least one selection");
  // The object's members come in ascending key order, so the first unknown
  // name in that order is the one reported.
  for (const auto& item : filters.items()) {
    const std::string& name = item.key();
    const bool known = std::any_of(XHS_SEARCH_FILTERS.begin(), XHS_SEARCH_FILTERS.end(),
                                   [&](const XhsSearchFilterGroup& group) { return group.key == name; });
    if (!known) throw Error(fmt::format("unsupported filter group: {}", name));
  }
  std::vector<XhsFilterSelection> selections;
  for (const XhsSearchFilterGroup& group : XHS_SEARCH_FILTERS) {
    selections.push_back(resolve_xhs_filter_selection(group, filters));
  }
  return selections;
}

std::optional<json> xhs_filter_group_view(const XhsSearchFilterGroup& group, const json& panel_groups) {
  if (!panel_groups.is_array()) return std::nullopt;
  for (const json& candidate : panel_groups) {
    const auto title = candidate.is_object() ? candidate.find("title") : candidate.end();
    if (title == candidate.end() || !title->is_string() || title->get_ref<const std::string&>() != group.title) {
      continue;
    }
    std::string active;
    if (const auto options = candidate.find("options"); options != candidate.end() && options->is_array()) {
      for (const json& option : *options) {
        if (!kit::flag(option, "active")) continue;
        const auto label = option.find("label");
        if (label != option.end() && label->is_string()) active = label->get<std::string>();
        break;
      }
    }
    json entry = candidate;
    entry["key"] = group.key;
    entry["active"] = active;
    return entry;
  }
  return std::nullopt;
}

json xhs_filter_group_keys(const json& panel_state) {
  json view = panel_state;
  const auto groups = panel_state.is_object() ? panel_state.find("groups") : panel_state.end();
  if (groups == panel_state.end() || !groups->is_array()) return view;
  json entries = json::array();
  for (const XhsSearchFilterGroup& group : XHS_SEARCH_FILTERS) {
    if (auto entry = xhs_filter_group_view(group, *groups)) entries.push_back(std::move(*entry));
  }
  view["groups"] = std::move(entries);
  return view;
}

std::optional<json> find_xhs_filter_option(const json& view, std::string_view key, std::string_view label) {
  const auto groups = view.is_object() ? view.find("groups") : view.end();
  if (groups == view.end() || !groups->is_array()) return std::nullopt;
  for (const json& group : *groups) {
    const auto group_key = group.is_object() ? group.find("key") : group.end();
    if (group_key == group.end() || !group_key->is_string() || group_key->get_ref<const std::string&>() != key) {
      continue;
    }
    const auto options = group.find("options");
    if (options == group.end() || !options->is_array()) return std::nullopt;
    for (const json& option : *options) {
      const auto option_label = option.is_object() ? option.find("label") : option.end();
      if (option_label != option.end() && option_label->is_string() &&
          option_label->get_ref<const std::string&>() == label) {
        return option;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

json open_xhs_filter_panel(const XhsPageContext& context, double settle_seconds, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  json panel = call_xhs_page_script(context, "searchFilters", std::nullopt, stop);
  if (kit::flag(panel, "ok")) return panel;
  const auto placed = [](const json& trigger) {
    return kit::flag(trigger, "ok") ? xhs_page_point(trigger) : std::nullopt;
  };
  json trigger = call_xhs_page_script(context, "searchFilterTrigger", std::nullopt, stop);
  std::optional<XhsPagePoint> point = placed(trigger);
  if (!point) {
    filter_page(context).run_paced_action(kScrollToTop, stop);
    filter_pause(timing.filter_panel_poll, stop);
    trigger = call_xhs_page_script(context, "searchFilterTrigger", std::nullopt, stop);
    if (!kit::flag(trigger, "ok")) return trigger;
    point = placed(trigger);
    if (!point) return json{{"ok", false}, {"error", "filter_trigger_not_found"}};
  }
  // The panel opens while the pointer rests on the trigger; a click would
  // toggle it on some layouts.
  filter_page(context).move_mouse(point->x, point->y, stop);
  const double wait = std::isfinite(settle_seconds) ? std::clamp(settle_seconds, 0.2, 3.0) : 0.2;
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(wait));
  while (true) {
    panel = call_xhs_page_script(context, "searchFilters", std::nullopt, stop);
    if (kit::flag(panel, "ok") || deadline.expired()) return panel;
    filter_pause(timing.filter_panel_poll, stop);
  }
}

void close_xhs_filter_panel(const XhsPageContext& context, const std::optional<json>& state, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  const json* close = nullptr;
  if (state && state->is_object()) {
    const auto it = state->find("close");
    if (it != state->end() && !it->is_null()) close = &*it;
  }
  if (const auto point = close ? xhs_page_point(*close) : std::nullopt) {
    filter_page(context).click_at(point->x, point->y, stop);
    filter_pause(timing.filter_close_click_pause, stop);
    return;
  }
  filter_page(context).move_mouse(20, 20, stop);
  filter_pause(timing.filter_close_move_pause, stop);
}

json apply_xhs_search_filters(const XhsPageContext& context, const json& filters, double settle_seconds,
                              std::stop_token stop) {
  const std::vector<XhsFilterSelection> selections = parse_xhs_filter_request(filters);
  ensure_xhs_page(context, false, stop);
  const XhsTiming& timing = xhs_timing();
  filter_pause(timing.filter_open_pause, stop);

  json panel = open_xhs_filter_panel(context, settle_seconds, stop);
  if (!kit::flag(panel, "ok")) {
    close_xhs_filter_panel(context, std::nullopt, stop);
    detect_xhs_block(context, panel, stop);
    return panel;
  }
  const json before = xhs_filter_group_keys(panel);
  // Every selection is checked against the panel before the first click, so
  // a request the panel cannot carry out leaves the results as they were.
  std::vector<XhsPagePoint> clicks;
  for (const XhsFilterSelection& selection : selections) {
    // A group the request leaves out and the panel does not show has no
    // earlier choice that could leak into this search.
    if (!filters.contains(selection.key) && !filter_group_shown(before, selection.key)) continue;
    const auto option = find_xhs_filter_option(before, selection.key, selection.label);
    const bool active = option && kit::flag(*option, "active");
    const auto point = option && !active ? xhs_page_point(*option) : std::nullopt;
    if (!option || (!active && !point)) {
      close_xhs_filter_panel(context, before, stop);
      json missing = {{"ok", false},
                      {"error", "filter_option_not_found"},
                      {"group", selection.key},
                      {"label", selection.label},
                      {"filters", before}};
      detect_xhs_block(context, missing, stop);
      return missing;
    }
    if (point) clicks.push_back(*point);
  }
  for (const XhsPagePoint& point : clicks) filter_page(context).click_at(point.x, point.y, stop);
  const bool changed = !clicks.empty();

  json after_panel = call_xhs_page_script(context, "searchFilters", std::nullopt, stop);
  if (!kit::flag(after_panel, "ok")) {
    close_xhs_filter_panel(context, std::nullopt, stop);
    detect_xhs_block(context, after_panel, stop);
    return after_panel;
  }
  json after = xhs_filter_group_keys(after_panel);
  close_xhs_filter_panel(context, after, stop);
  if (changed && std::isfinite(settle_seconds) && settle_seconds > 0) {
    const auto settle = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::min(settle_seconds, 4.0)));
    filter_pause(std::min(settle, timing.filter_settle_cap), stop);
  }
  return json{{"ok", true}, {"changed", changed}, {"filters", std::move(after)}};
}

}  // namespace norva::sites::xhs
