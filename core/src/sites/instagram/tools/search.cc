#include "sites/instagram/tools/search.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/records.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/url.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr double kAfterCloseSeconds = 8;
constexpr double kReadMaxSeconds = 12;

json gate_result(const std::string& query, const json& state, std::string_view reason) {
  return set_result_reason({{"query", query}, {"state", state}, {"count", 0}, {"results", json::array()}}, reason);
}

// Waits for the opened post's comments to show (or to be known absent),
// then collects them.
PaginatedList opened_post_comments(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                                   std::int64_t limit, double wait_seconds) {
  if (limit <= 0) return {};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(std::clamp(wait_seconds, 1.0, kReadMaxSeconds)));
  for (;;) {
    const json state = collect_paginated_browser_tool(page, context, kInstagramSiteId, "commentState", std::nullopt, false);
    const std::int64_t count = instagram_int_arg(state, "count", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (count >= 1 || kit::flag(state, "empty") || std::chrono::steady_clock::now() >= deadline) break;
    kit::pause(poll_timing().interval, context.stop_token(), "Instagram search cancelled");
  }
  return collect_instagram_comment_list(page, context, limit);
}

}  // namespace

void close_instagram_search_overlay(const cdp::PageSession& page, std::stop_token stop) {
  const json close = call_site_browser_tool(page, kInstagramSiteId, "closeOverlay", std::nullopt, stop);
  if (const auto point = instagram_owned_point(close)) {
    page.click_at(point->first, point->second, stop);
  } else {
    page.press_key("Escape", stop);
  }
  try {
    run_checked_browser_tool(page, kInstagramSiteId, "searchState", std::nullopt, kAfterCloseSeconds, stop);
  } catch (const std::exception&) {
    // Only a wait for the grid to settle; the next card finds out.
  }
}

std::string InstagramSearchTool::description() const {
  return "Search Instagram posts and Reels. Default: collect up to `num` post/Reel cards, open each one, and return "
         "caption, author, likes, comments, the short post URL, and the playable video URL together. `preview=true` "
         "returns grid cards only and does not open posts. Use search_accounts to find people.";
}

json InstagramSearchTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"maxLength", 512}}},
            {"num", {{"type", "integer"}, {"default", 10}, {"minimum", 1}, {"maximum", 100}}},
            {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
            {"preview", {{"type", "boolean"}, {"default", false}}},
            {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
          {"required", json::array({"query"})}};
}

agent::ToolResult InstagramSearchTool::call(json input, const agent::ToolContext& context) {
  const auto stop = context.stop_token();
  const std::string query = instagram_query_arg(input);
  const std::int64_t num = instagram_int_arg(input, "num", 10, 1, 100);
  const bool preview = instagram_bool_arg(input, "preview", false);
  const std::int64_t num_comments = preview ? 0 : instagram_int_arg(input, "num_comments", 8, 0, 100);
  const double wait_seconds = instagram_number_arg(input, "wait_seconds", 30, 1, 330);
  const json query_args = {{"query", query}};

  navigate_site_page(*page_,
                     fmt::format("{}/explore/search/keyword/?q={}", kInstagramOrigin, url::percent_encode_component(query)),
                     stop);
  json state = run_checked_browser_tool(*page_, kInstagramSiteId, "searchState", query_args, wait_seconds, stop);
  if (!kit::flag(state, "ok") && !kit::flag(state, "empty") && !blocked_reason(state)) {
    // The keyword route did not come up: type the query into the home page's
    // search instead, once.
    navigate_site_page(*page_, kInstagramHomeUrl, stop);
    run_checked_browser_tool(*page_, kInstagramSiteId, "pageState", std::nullopt, std::min(wait_seconds, 15.0), stop);
    collect_paginated_browser_tool(page_, context, kInstagramSiteId, "setSearchQuery", query_args, false);
    state = run_checked_browser_tool(*page_, kInstagramSiteId, "searchState", query_args, wait_seconds, stop);
  }
  if (const auto gate = blocked_reason(state)) return agent::tool_result_json(gate_result(query, state, *gate));
  if (!kit::flag(state, "ok") && !kit::flag(state, "empty")) {
    return agent::tool_result_json(gate_result(query, state, kit::status_or(state, "search_results_unavailable")));
  }
  json cards = json::array();
  std::string results_end;
  if (!kit::flag(state, "empty")) {
    PaginatedList found =
        run_paginated_browser_list(page_, context, kInstagramSiteId, "searchResults", json{{"limit", num}}, true);
    cards = std::move(found.items);
    results_end = std::move(found.reason);
  }
  if (preview) {
    const std::size_t count = cards.is_array() ? cards.size() : 0;
    std::string url;
    try {
      url = site_page_url(*page_, stop);
    } catch (const std::exception&) {
    }
    json previewed = {{"ok", true},      {"preview", true}, {"query", query}, {"url", url},
                      {"count", count}, {"results", cards}, {"state", state}};
    if (!results_end.empty()) previewed["reason"] = results_end;  // why the grid held no more than these
    return agent::tool_result_json(previewed);
  }

  json posts = json::array();
  bool failed = false;
  const auto close_quietly = [&] {
    try {
      close_instagram_search_overlay(*page_, stop);
    } catch (const std::exception&) {
    }
  };
  // A failure after some cards were read ends the walk but keeps them.
  std::optional<std::string> interruption;
  try {
    for (const json& card : cards.is_array() ? cards : json::array()) {
      const std::string kind = kit::text(card, "kind");
      if (kind != "post" && kind != "reel") {
        posts.push_back(card);
        continue;
      }
      const std::string shortcode = kit::text(card, "id");
      if (shortcode.empty()) continue;
      const std::string video_url = kit::text(card, "video_url");

      const json click = collect_paginated_browser_tool(page_, context, kInstagramSiteId, "clickResult",
                                                        json{{"id", shortcode}}, false);
      // Only a point the page reported as the card's own is clicked.
      const auto point = instagram_owned_point(click);
      if (!point) {
        const std::string error = kit::text(click, "error");
        posts.push_back(
            set_result_reason({{"input", shortcode}, {"click", click}}, error.empty() ? "card_not_found" : error));
        failed = true;
        continue;
      }
      page_->click_at(point->first, point->second, stop);
      const json detail =
          run_checked_browser_tool(*page_, kInstagramSiteId, "postDetail", std::nullopt, wait_seconds, stop);
      if (const auto gate = blocked_reason(detail)) {
        close_quietly();
        posts.push_back(set_result_reason({{"input", shortcode}, {"entity", detail}}, *gate));
        failed = true;
        continue;
      }
      if (!kit::flag(detail, "ok")) {
        close_quietly();
        posts.push_back(set_result_reason({{"input", shortcode}, {"entity", detail}},
                                          kit::status_or(detail, "post_unavailable")));
        failed = true;
        continue;
      }
      const json read = read_instagram_post_detail(page_, context, video_url, wait_seconds);
      const PaginatedList comments = opened_post_comments(page_, context, num_comments, wait_seconds);
      close_quietly();
      json record = instagram_post_record(shortcode, read, comments.items, video_url, comments.reason);
      if (record.value("ok", true) == false) failed = true;
      posts.push_back(std::move(record));
    }
  } catch (const std::exception& error) {
    if (posts.empty()) throw;
    interruption = error.what();
    close_quietly();
  }
  json result = {{"query", query}, {"count", posts.size()}, {"posts", std::move(posts)}};
  if (failed) result["ok"] = false;
  if (interruption) {
    result["error"] = *interruption;
    result = set_result_reason(std::move(result), kCollectionInterrupted);
  } else if (!results_end.empty() && !failed) {
    result["reason"] = results_end;
  }
  return agent::tool_result_json(result);
}

}  // namespace norva::sites::instagram
