#include "sites/instagram/tools/records.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "agent/tools/tool_result.h"
#include "cdp/page_fetch.h"
#include "sites/instagram/hosts.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr double kDetailMaxSeconds = 12;

bool is_i64(const json& value) {
  return value.is_number_integer() &&
         (value.is_number_unsigned()
              ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              : true);
}

std::string string_or(const json& value, const char* pointer, std::string_view fallback) {
  const json* found = kit::at_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

bool bool_or(const json& value, const char* pointer, bool fallback) {
  const json* found = kit::at_pointer(value, pointer);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

json value_or(const json& value, const char* pointer, json fallback) {
  const json* found = kit::at_pointer(value, pointer);
  return found != nullptr ? *found : std::move(fallback);
}

bool non_empty_string(const json& value, const char* pointer) {
  const json* found = kit::at_pointer(value, pointer);
  return found != nullptr && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// The comment text without a trailing action line ("Reply", "View replies").
std::string clean_comment_text(const json& text) {
  const std::string whole(unicode::trim_white_space(text.is_string() ? text.get_ref<const std::string&>() : std::string()));
  const auto cut = whole.rfind('\n');
  if (cut == std::string::npos) return whole;
  std::string last;
  std::size_t pos = cut + 1;
  while (pos < whole.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(whole, pos);
    if (unicode::is_white_space(c)) continue;
    std::string piece = whole.substr(start, pos - start);
    if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') piece[0] = static_cast<char>(piece[0] - 'A' + 'a');
    last += piece;
  }
  if (last.find("reply") == std::string::npos) return whole;
  return std::string(unicode::trim_white_space(std::string_view(whole).substr(0, cut)));
}

}  // namespace

std::int64_t instagram_int_arg(const json& input, std::string_view key, std::int64_t fallback, std::int64_t low,
                               std::int64_t high) {
  return std::clamp(kit::integer(input, key).value_or(fallback), low, high);
}

double instagram_number_arg(const json& input, std::string_view key, double fallback, double low, double high) {
  double value = kit::number(input, key).value_or(fallback);
  if (!(value == value)) value = fallback;
  return std::clamp(value, low, high);
}

bool instagram_bool_arg(const json& input, std::string_view key, bool fallback) {
  return kit::boolean(input, key).value_or(fallback);
}

bool instagram_playable_video_url(const json& url) {
  return url.is_string() && !url.get_ref<const std::string&>().empty() &&
         !cdp::url_has_byte_range_query(url.get_ref<const std::string&>());
}

bool instagram_post_hydrated(const json& detail, std::string_view fallback_video_url) {
  if (!non_empty_string(detail, "/author/username") || !non_empty_string(detail, "/published_at")) return false;
  if (string_or(detail, "/kind", "") != "reel") return true;
  const json* video = kit::at_pointer(detail, "/video_url");
  const bool playable = (video != nullptr && instagram_playable_video_url(*video)) ||
                        instagram_playable_video_url(json(std::string(fallback_video_url)));
  if (!playable) return false;
  const json* likes = kit::at_pointer(detail, "/engagement/likes");
  return (likes != nullptr && is_i64(*likes)) || string_or(detail, "/engagement/provenance/likes/source", "") == "hidden";
}

json read_instagram_post_detail(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                                std::string_view fallback_video_url, double wait_seconds) {
  const auto budget = std::chrono::duration<double>(std::clamp(wait_seconds, 1.0, kDetailMaxSeconds));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(budget);
  for (;;) {
    json detail = collect_paginated_browser_tool(page, context, kInstagramSiteId, "postDetail", std::nullopt, false);
    if (std::chrono::steady_clock::now() >= deadline) return detail;
    if (instagram_post_hydrated(detail, fallback_video_url)) return detail;
    kit::pause(poll_timing().interval, context.stop_token(), "Instagram post reading cancelled");
  }
}

json instagram_comment_record(const json& comment) {
  json record = json::object();
  record["text"] = clean_comment_text(comment.is_object() && comment.contains("text") ? comment["text"] : json());
  const json* replies = kit::at_pointer(comment, "/replies");
  record["replies"] = replies != nullptr && replies->is_array() ? replies->size() : 0;
  record["author"] = string_or(comment, "/author/username", "");
  record["url"] = string_or(comment, "/url", "");
  const json* likes = kit::at_pointer(comment, "/likes");
  if (likes != nullptr && is_i64(*likes)) record["likes"] = likes->get<std::int64_t>();
  return record;
}

json instagram_post_record(std::string_view id, const json& detail, const json& comments,
                           std::string_view fallback_video_url, std::string_view comments_reason) {
  const json* ok = kit::at_pointer(detail, "/ok");
  if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    return {{"ok", false}, {"id", id}, {"reason", string_or(detail, "/status", "post_unavailable")}};
  }
  json record = json::object();
  record["ok"] = true;
  record["id"] = string_or(detail, "/id", id);
  record["kind"] = string_or(detail, "/kind", "post");
  record["url"] = string_or(detail, "/url", "");
  record["author"] = string_or(detail, "/author/username", "");
  record["caption"] = string_or(detail, "/caption", "");
  record["published_at"] = string_or(detail, "/published_at", "");
  record["likes"] = value_or(detail, "/engagement/likes", nullptr);
  record["likes_source"] = string_or(detail, "/engagement/provenance/likes/source", "unavailable");
  record["likes_approximate"] = bool_or(detail, "/engagement/provenance/likes/approximate", false);
  record["comment_count"] = value_or(detail, "/engagement/comments", nullptr);
  record["comment_count_source"] = string_or(detail, "/engagement/provenance/comments/source", "unavailable");
  record["comment_count_approximate"] = bool_or(detail, "/engagement/provenance/comments/approximate", false);
  record["complete"] = bool_or(detail, "/complete", false);
  record["missing_fields"] = value_or(detail, "/missing_fields", json::array());
  json list = json::array();
  if (comments.is_array()) {
    for (const json& comment : comments) list.push_back(instagram_comment_record(comment));
  }
  record["comments"] = std::move(list);
  if (!comments_reason.empty()) record["comments_reason"] = comments_reason;
  const json* media = kit::at_pointer(detail, "/media");
  if (media != nullptr && media->is_array() && !media->empty()) record["media"] = *media;

  std::optional<std::string> video;
  const json* own = kit::at_pointer(detail, "/video_url");
  if (own != nullptr && instagram_playable_video_url(*own)) {
    video = own->get<std::string>();
  } else if (instagram_playable_video_url(json(std::string(fallback_video_url)))) {
    video = std::string(fallback_video_url);
  }
  if (video) {
    record["video_url"] = *video;
    if (record.contains("media")) {
      for (json& item : record["media"]) {
        if (!item.is_object() || item.value("type", json()) != "video") continue;
        if (!instagram_playable_video_url(item.value("url", json()))) item["url"] = *video;
        break;
      }
    }
  }
  return record;
}

PaginatedList collect_instagram_comment_list(const std::shared_ptr<cdp::PageSession>& page,
                                             const agent::ToolContext& context, std::int64_t limit) {
  if (limit <= 0) return {};
  PaginatedList collected =
      run_paginated_browser_list(page, context, kInstagramSiteId, "comments", json{{"limit", limit}}, true);
  if (collected.items.is_object() && collected.items.contains("items")) collected.items = collected.items["items"];
  if (collected.items.is_object() && collected.items.contains("comments")) collected.items = collected.items["comments"];
  return collected;
}

std::string instagram_error_text(const std::exception& error) { return error.what(); }

}  // namespace norva::sites::instagram

namespace norva::sites::instagram {

std::optional<std::pair<double, double>> instagram_owned_point(const nlohmann::json& target, bool require_ok) {
  if ((require_ok && !kit::flag(target, "ok")) || !kit::flag(target, "hit_owned")) return std::nullopt;
  const std::optional<double> x = kit::number(target, "x");
  const std::optional<double> y = kit::number(target, "y");
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

std::string instagram_query_arg(const nlohmann::json& input) {
  std::string query = agent::missing_required_argument(input, "query");
  if (unicode::char_count(query) > 512) throw Error("query must contain at most 512 characters");
  return query;
}

}  // namespace norva::sites::instagram
