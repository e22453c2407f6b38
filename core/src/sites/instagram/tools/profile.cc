#include "sites/instagram/tools/profile.h"

#include <cstdint>
#include <limits>

#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/grid.h"
#include "sites/instagram/tools/records.h"
#include "sites/instagram/urls.h"
#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr const char* kViewKeys[] = {"view_count", "view_count_text", "view_count_approximate", "view_count_source"};

// Hands each grid card the view reading of its first Reels twin that has one.
void merge_reel_views(json& grid, const json& reels) {
  for (json& card : grid) {
    if (!card.is_object()) continue;
    const json card_id = card.contains("id") ? card["id"] : json();
    for (const json& reel : reels) {
      if (!reel.is_object()) continue;
      const json reel_id = reel.contains("id") ? reel["id"] : json();
      if (reel_id != card_id) continue;
      const auto views = kit::integer(reel, "view_count");
      if (!views || *views < 0) continue;
      for (const char* key : kViewKeys) {
        if (reel.contains(key)) card[key] = reel[key];
      }
      break;
    }
  }
}

}  // namespace

json instagram_post_cards(const json& items) {
  json cards = json::array();
  if (!items.is_array()) return cards;
  for (const json& item : items) {
    const json element = item.is_object() ? item : json::object();
    json card = {{"id", kit::text(element, "id")}, {"url", kit::text(element, "url")}};
    card["kind"] = kit::optional_text(element, "kind").value_or("post");
    if (const std::string thumbnail = kit::text(element, "thumbnail_url"); !thumbnail.empty()) {
      card["thumbnail_url"] = thumbnail;
    }
    for (const char* key : kViewKeys) {
      if (element.contains(key)) card[key] = element[key];
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

json instagram_profile_record(const json& detail, const json& grid) {
  json record = {{"username", kit::text(detail, "username")},     {"display_name", kit::text(detail, "display_name")},
                 {"url", kit::text(detail, "url")},               {"bio", kit::text(detail, "bio")},
                 {"avatar_url", kit::text(detail, "avatar_url")}, {"posts", instagram_post_cards(grid)}};
  if (const std::string external = kit::text(detail, "external_url"); !external.empty()) record["external_url"] = external;
  for (const char* key : {"followers", "following", "post_count"}) {
    if (const auto value = kit::integer(detail, key)) record[key] = *value;
  }
  if (kit::flag(detail, "private")) {
    record["private"] = true;
    if (const std::string notice = kit::text(detail, "private_notice"); !notice.empty()) record["private_notice"] = notice;
  }
  return record;
}

std::string InstagramProfileTool::description() const {
  return "Read an Instagram profile by @handle or URL and collect visible post and reel cards. When the profile is "
         "private, the result includes private and private_notice; the grid is hidden and a displayed post count of 0 "
         "is not an empty public account.";
}

json InstagramProfileTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"profile", {{"type", "string"}}},
            {"num", {{"type", "integer"}, {"default", 10}, {"minimum", 1}, {"maximum", 100}}},
            {"deep", {{"type", "integer"}, {"default", 0}, {"minimum", 0}, {"maximum", 100}}},
            {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
            {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
          {"required", json::array({"profile"})}};
}

agent::ToolResult InstagramProfileTool::call(json input, const agent::ToolContext& context) {
  const auto stop = context.stop_token();
  const std::string profile = agent::missing_required_argument(input, "profile");
  const std::int64_t num = instagram_int_arg(input, "num", 10, 1, 100);
  const std::int64_t deep = instagram_int_arg(input, "deep", 0, 0, num);
  const double wait_seconds = instagram_number_arg(input, "wait_seconds", 30, 1, 330);
  const std::string url = canonical_instagram_profile_url(profile);

  navigate_site_page(*page_, url, stop);
  const json detail = run_checked_browser_tool(*page_, kInstagramSiteId, "profileDetail", std::nullopt, wait_seconds, stop);
  if (const auto gate = blocked_reason(detail)) {
    return agent::tool_result_json(set_result_reason({{"profile", profile}, {"url", url}, {"state", detail}}, *gate));
  }
  if (!kit::flag(detail, "ok")) {
    return agent::tool_result_json(set_result_reason({{"profile", profile}, {"url", url}, {"state", detail}},
                                                     kit::status_or(detail, "profile_unavailable")));
  }
  PaginatedList collected =
      run_paginated_browser_list(page_, context, kInstagramSiteId, "profilePosts", json{{"limit", num}}, true);
  json grid = std::move(collected.items);
  const bool is_private = kit::flag(detail, "private");
  // A private profile hides its grid whatever count its header shows.
  if (!is_private && kit::integer(detail, "post_count").value_or(0) > 0 && !(grid.is_array() && !grid.empty())) {
    return agent::tool_result_json(set_result_reason({{"profile", profile}, {"url", url}}, "profile_posts_unavailable"));
  }

  const std::string reels = kit::text(detail, "reels_url");
  if (!reels.empty() && reels != url && !is_private) {
    std::optional<std::string> reason;
    try {
      const std::string reels_url = canonical_instagram_profile_url(reels);
      navigate_site_page(*page_, reels_url, stop);
      const json reels_detail =
          run_checked_browser_tool(*page_, kInstagramSiteId, "profileDetail", std::nullopt, wait_seconds, stop);
      if (const auto gate = blocked_reason(reels_detail)) {
        reason = std::string(*gate);
      } else {
        if (kit::flag(reels_detail, "ok")) {
          const json views = collect_paginated_browser_tool(page_, context, kInstagramSiteId, "profilePosts",
                                                            json{{"limit", num}}, true);
          if (grid.is_array() && views.is_array()) merge_reel_views(grid, views);
        }
        navigate_site_page(*page_, url, stop);
        const json back =
            run_checked_browser_tool(*page_, kInstagramSiteId, "profileDetail", std::nullopt, wait_seconds, stop);
        if (const auto gate = blocked_reason(back)) {
          reason = std::string(*gate);
        } else if (!kit::flag(back, "ok")) {
          reason = "profile_reload_unavailable";
        }
      }
    } catch (const std::exception&) {
      reason = "profile_views_unavailable";
    }
    if (reason) return agent::tool_result_json(set_result_reason(instagram_profile_record(detail, grid), *reason));
  }

  json record = instagram_profile_record(detail, grid);
  // Why the grid held no more; a private profile's grid is hidden, not short.
  if (!collected.reason.empty() && !is_private) record["reason"] = collected.reason;
  if (deep > 0) {
    const std::int64_t num_comments = instagram_int_arg(input, "num_comments", 8, 0, 100);
    json deep_posts = json::array();
    std::int64_t total = 0;
    std::int64_t completed = 0;
    bool walking = true;
    for (const json& item : grid.is_array() ? grid : json::array()) {
      const std::string kind = kit::text(item, "kind");
      if (kind != "post" && kind != "reel") continue;
      ++total;
      if (!walking || static_cast<std::int64_t>(deep_posts.size()) >= deep) continue;
      const json* code = item.contains("shortcode") ? &item["shortcode"] : item.contains("id") ? &item["id"] : nullptr;
      const std::string shortcode =
          code != nullptr && code->is_string() ? std::string(unicode::trim_white_space(code->get<std::string>())) : "";
      if (shortcode.empty()) continue;
      json entry;
      try {
        entry = deep_read_grid_post(page_, context, shortcode, num_comments, wait_seconds);
      } catch (const std::exception& error) {
        entry = set_result_reason({{"shortcode", shortcode},
                                   {"navigation_policy", "card_click_only"},
                                   {"origin_preserved", true},
                                   {"error", instagram_error_text(error)}},
                                  "deep_read_error");
      }
      if (kit::flag(entry, "ok")) ++completed;
      // The next card only once the grid is known to be back in place.
      const json* close = entry.contains("close") ? &entry["close"] : nullptr;
      if (close != nullptr && close->is_object() && close->contains("ok") && (*close)["ok"].is_boolean()) {
        walking = (*close)["ok"].get<bool>();
      } else {
        walking = kit::flag(entry, "origin_preserved");
      }
      deep_posts.push_back(std::move(entry));
    }
    const std::int64_t requested = std::min(deep, total);
    const auto attempted = static_cast<std::int64_t>(deep_posts.size());
    const bool complete = attempted == requested && completed == attempted;
    record["deep_posts"] = std::move(deep_posts);
    record["deep_status"] = {
        {"ok", complete}, {"requested", requested}, {"attempted", attempted}, {"completed", completed}};
    if (!complete) record["ok"] = false;
  }
  return agent::tool_result_json(record);
}

}  // namespace norva::sites::instagram
