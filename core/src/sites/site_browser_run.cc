#include "sites/site_browser_run.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/post_merge.h"
#include "sites/archive_media.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/site_definitions.h"
#include "sites/social_archive.h"
#include "util/error.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites {
namespace {

using Json = nlohmann::json;

constexpr int kMaxReadingPasses = 40;

// The text of a member, or empty when it is absent or not a string.
std::string text_or_empty(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* find_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::int64_t page_limit(const std::optional<Json>& args) {
  if (!args || !args->is_object()) return 100;
  const Json* limit = find_member(*args, "limit");
  if (limit == nullptr) return 100;
  if (limit->is_number_unsigned()) return std::clamp<std::uint64_t>(limit->get<std::uint64_t>(), 1, 100);
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return std::clamp<std::int64_t>(limit->get<std::int64_t>(), 1, 100);
  }
  return 100;
}

std::string required_text(const Json& input, std::string_view key) {
  const Json* value = input.is_object() ? find_member(input, key) : nullptr;
  const std::string text =
      value != nullptr && value->is_string() ? std::string(unicode::trim_white_space(value->get<std::string>())) : "";
  if (text.empty()) throw Error(fmt::format("run_site_browser_tool requires a non-empty `{}`", key));
  return text;
}

}  // namespace

PaginationTiming& pagination_timing() {
  static PaginationTiming timing;
  return timing;
}

std::optional<std::string> scroll_tool_for(std::string_view site, std::string_view tool) {
  const std::shared_ptr<const SiteFacts> facts = site_facts(site);
  if (facts == nullptr) return std::nullopt;
  const auto it = facts->scroll_companions.find(tool);
  if (it == facts->scroll_companions.end()) return std::nullopt;
  return it->second;
}

std::string collected_item_key(const Json& item) {
  if (item.is_object()) {
    for (const std::string_view field : {"comment_id", "post_id", "video_id", "shortcode", "id", "url"}) {
      const Json* value = find_member(item, field);
      if (value != nullptr && value->is_string() &&
          !unicode::trim_white_space(value->get_ref<const std::string&>()).empty()) {
        return fmt::format("{}:{}", field, value->get_ref<const std::string&>());
      }
    }
    std::string author;
    if (const Json* a = find_member(item, "author")) {
      if (a->is_string()) {
        author = a->get<std::string>();
      } else if (a->is_object()) {
        author = a->contains("username") ? text_or_empty(*a, "username") : text_or_empty(*a, "name");
      }
    }
    const std::string text = item.contains("text") ? text_or_empty(item, "text") : text_or_empty(item, "title");
    std::string time;
    for (const std::string_view field : {"published_at", "published_label", "time"}) {
      if (item.contains(field)) {
        time = text_or_empty(item, field);
        break;
      }
    }
    if (!author.empty() || !text.empty()) return fmt::format("content:{}\n{}\n{}", author, text, time);
  }
  try {
    return item.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

void merge_collected_items(Json& items, std::map<std::string, std::size_t>& index, const Json& page) {
  if (!page.is_array()) return;
  for (const Json& item : page) {
    std::string key = collected_item_key(item);
    if (const auto it = index.find(key); it != index.end()) {
      agent::merge_post_fields(items[it->second], item);
    } else {
      index.emplace(std::move(key), items.size());
      items.push_back(item);
    }
  }
}

std::string_view list_end_reason(std::string_view tool) {
  return tool == "comments" ? "end_reached" : "feed_exhausted";
}

PaginatedList collect_paginated_list(const cdp::PageSession& session, std::string_view site, std::string_view tool,
                                     std::string_view companion, const std::optional<Json>& args,
                                     std::stop_token stop) {
  const std::int64_t limit = page_limit(args);
  Json reading = args && args->is_object() ? *args : Json::object();
  reading["limit"] = limit;
  if (reading.contains("viewport_only")) reading["viewport_only"] = false;

  Json items = Json::array();
  std::map<std::string, std::size_t> index;
  int idle = 0;
  bool at_end = false;
  bool stopped_growing = false;
  bool moved = false;
  for (int pass = 0; pass < kMaxReadingPasses; ++pass) {
    const Json page = call_site_browser_tool(session, site, tool, reading, stop);
    if (!page.is_array()) {
      throw Error(fmt::format("paginated browser tool {}.{} did not return an array", site, tool));
    }
    const std::size_t before = items.size();
    merge_collected_items(items, index, page);
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    if (items.size() == before) {
      ++idle;
      if (idle > 3 || (idle >= 2 && at_end)) {
        stopped_growing = true;
        break;
      }
    } else {
      idle = 0;
    }
    const Json scrolled = call_site_browser_tool(session, site, companion, std::nullopt, stop);
    const Json* end = scrolled.is_object() ? find_member(scrolled, "at_end") : nullptr;
    at_end = end != nullptr && end->is_boolean() && end->get<bool>();
    if (scroll_moved(scrolled)) moved = true;
    const auto pause = tool == "comments" ? pagination_timing().comments_pause : pagination_timing().other_pause;
    if (!sleep_for(pause, stop)) throw Cancelled("paginated collection stopped");
  }
  if (static_cast<std::int64_t>(items.size()) > limit) items.erase(items.begin() + limit, items.end());
  const bool short_of_limit = static_cast<std::int64_t>(items.size()) < limit;
  PaginatedList list{std::move(items), stopped_growing && short_of_limit && moved, "", limit};
  if (short_of_limit) {
    list.reason = stopped_growing ? stopped_list_reason(moved, list_end_reason(tool)) : kDeadlineReached;
  }
  return list;
}

PaginatedList run_paginated_browser_list(const std::shared_ptr<cdp::PageSession>& session,
                                         const agent::ToolContext& context, std::string_view site,
                                         std::string_view tool, const std::optional<Json>& args, bool paginate) {
  const std::optional<std::string> companion = paginate ? scroll_tool_for(site, tool) : std::nullopt;
  const Json* viewport = args && args->is_object() ? find_member(*args, "viewport_only") : nullptr;
  const bool viewport_only = viewport != nullptr && *viewport == Json(true);
  PaginatedList list;
  if (!companion || viewport_only) {
    list.items = call_site_browser_tool(*session, site, tool, args, context.stop_token());
  } else {
    list = collect_paginated_list(*session, site, tool, *companion, args, context.stop_token());
  }
  Json& result = list.items;

  // Videos of the sites that save them in the background (Douyin, TikTok,
  // Instagram) are saved so when the run keeps a notes generation; otherwise
  // Instagram posts download here.
  const std::shared_ptr<const SiteFacts> facts = site_facts(site);
  const bool background_media = context.notes_generation() && facts != nullptr && facts->background_media;
  if (!background_media) archive_result_media(*session, context, site, tool, result);

  std::optional<std::string> page_url;
  try {
    if (const Json info = session->page_info(context.stop_token()); info.contains("url") && info["url"].is_string()) {
      page_url = info["url"].get<std::string>();
    }
  } catch (const Error&) {
    // The archive goes on without the page address.
  }
  archive_social_tool_result(context, site, tool, result, page_url);
  if (background_media) archive_video_cards(session, context, site, tool, result);
  return list;
}

std::string RunSiteBrowserTool::description() const {
  return "Run one browser-context tool declared by a site skill previously returned by read_site_skills or "
         "navigate_site. The current page must still match that skill's domains, and arguments/results are checked "
         "against its manifest schema. List and comment extractors automatically scroll, deduplicate, and "
         "accumulate up to `limit`.";
}

Json RunSiteBrowserTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"site_id", {{"type", "string"}, {"description", "Site-skill id returned by read_site_skills."}}},
            {"tool_name", {{"type", "string"}, {"description", "Browser-tool name declared by that skill."}}},
            {"args", {{"type", "object"}, {"description", "Arguments matching the declared browser-tool schema."}}}}},
          {"required", {"site_id", "tool_name"}}};
}

agent::ToolResult RunSiteBrowserTool::call(Json input, const agent::ToolContext& context) {
  const std::string site = required_text(input, "site_id");
  check_selected_platform(selected_, site);
  const std::string tool = required_text(input, "tool_name");
  std::optional<Json> args;
  if (input.is_object()) {
    if (const Json* value = find_member(input, "args")) {
      if (!value->is_object()) throw Error("run_site_browser_tool `args` must be an object");
      args = *value;
    }
  }
  const PaginatedList list = run_paginated_browser_list(page_, context, site, tool, args, true);
  agent::ToolResult result = agent::ToolResult::text(json::dump_lossy(list.items, 2));
  // A list that ended below its limit says why in a block of its own, so the
  // items keep their shape and the model can tell "no more" from "could not
  // read more".
  if (!list.reason.empty() && list.items.is_array()) {
    const Json why = {{"reason", list.reason}, {"count", list.items.size()}, {"limit", list.limit}};
    result.content.push_back(agent::text_block(json::dump_lossy(why, 2)));
  }
  return result;
}

}  // namespace norva::sites
