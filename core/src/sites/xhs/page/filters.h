#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/xhs/page.h"
#include "util/error.h"

// The search filter panel of the results page: the vocabulary of its five
// groups, filter requests and their checks, the panel's state view, opening
// it by hover and closing it, and applying a request with trusted clicks.
namespace norva::sites::xhs {

struct XhsSearchFilterGroup {
  std::string key;
  std::string title;                 // as the panel shows it
  std::vector<std::string> options;  // as the panel shows them; the first is the default
};

// The groups in the order they are resolved, clicked and reported.
extern const std::array<XhsSearchFilterGroup, 5> XHS_SEARCH_FILTERS;
inline const std::array<XhsSearchFilterGroup, 5>& SEARCH_FILTER_GROUPS = XHS_SEARCH_FILTERS;

struct XhsFilterSelection {
  std::string key;
  std::string label;
  friend bool operator==(const XhsFilterSelection&, const XhsFilterSelection&) = default;
};

// "filter option must be a non-empty string: <key>".
Error filter_option_error(std::string_view key);

// The five selections of a request, in table order; a group the request
// leaves out takes its default. Throws the request's first problem.
std::vector<XhsFilterSelection> parse_xhs_filter_request(const nlohmann::json& filters);
XhsFilterSelection resolve_xhs_filter_selection(const XhsSearchFilterGroup& group, const nlohmann::json& request);

// The panel state with `groups` replaced by one entry per table group shown
// on the panel, each with its `key` and `active` label.
nlohmann::json xhs_filter_group_keys(const nlohmann::json& panel_state);
std::optional<nlohmann::json> xhs_filter_group_view(const XhsSearchFilterGroup& group,
                                                    const nlohmann::json& panel_groups);
std::optional<nlohmann::json> find_xhs_filter_option(const nlohmann::json& view, std::string_view key,
                                                     std::string_view label);

// Hovers the "筛选" trigger (no click) and waits up to the settle time, held
// within 0.2..3 s, for the panel; the panel state, or the page's not-ok
// record.
nlohmann::json open_xhs_filter_panel(const XhsPageContext& context, double settle_seconds, std::stop_token stop);
// Clicks the panel's "收起" when the state shows it with a position, else moves the pointer
// away from the trigger.
void close_xhs_filter_panel(const XhsPageContext& context, const std::optional<nlohmann::json>& state,
                            std::stop_token stop);

// Applies a filter request on the results page: checks every selection
// against the panel first, then clicks every option that is not active yet,
// reads the panel back and closes it. A group the request leaves out and the
// panel does not show is passed over; a named group the panel lacks, or an
// option without a position, fails as "filter_option_not_found" before any
// click. Page-level failures are result objects with `ok` false.
nlohmann::json apply_xhs_search_filters(const XhsPageContext& context, const nlohmann::json& filters,
                                        double settle_seconds, std::stop_token stop);

}  // namespace norva::sites::xhs
