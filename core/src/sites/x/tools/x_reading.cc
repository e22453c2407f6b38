// search, profile and get_posts: the verified collection of a search or a
// profile tab (open, prove with a polled state check, collect across scroll
// pages, check once more, optionally deep-read by card clicks), and the read
// of posts known by address. What the page explains is a result with `ok`
// false and a reason; unusable arguments and failed calls are errors.
#include <string>
#include <vector>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_deep_read.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxQueryChars = 512;
constexpr std::string_view kReadCardClickOnly = "card_click_only";

std::string page_url_or(const cdp::PageSession& page, std::string fallback, std::stop_token stop) {
  try {
    return site_page_url(page, std::move(stop));
  } catch (const Error&) {
    return fallback;
  }
}

std::string read_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

agent::ToolResult refuse_read(Json fields, std::string_view reason) {
  return agent::tool_result_json(set_result_reason(std::move(fields), reason));
}

Json bounded_integer(int fallback, int lo, int hi) {
  return {{"type", "integer"}, {"default", fallback}, {"minimum", lo}, {"maximum", hi}};
}

Json read_wait_schema() { return {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}; }

// The numbers every verified collection takes.
struct Collection {
  std::int64_t num = 10;
  std::int64_t deep = 0;
  std::int64_t num_comments = 8;
  double wait = 30;
};

Collection collection_args(const Json& input) {
  Collection args;
  args.num = x_num(input, 10);
  args.deep = x_deep(input, args.num);
  args.num_comments = x_num_comments(input);
  args.wait = x_wait_seconds(input);
  return args;
}

// Adds the deep read of `list` to a read result.
Json with_deep_read(Json read, const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                    const char* list_key, const Collection& args) {
  const Json list = x_member_or(read, list_key, nullptr);
  Json records = deep_read_timeline_posts(page, context, list, args.deep, args.num_comments, args.wait);
  Json status = x_deep_status(list, records, args.deep);
  read["ok"] = status["ok"];
  read["deep_posts"] = std::move(records);
  read["deep_status"] = std::move(status);
  read["navigation_policy"] = kReadCardClickOnly;
  return read;
}

class XReadTool : public agent::AgentTool {
 public:
  explicit XReadTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  bool works_without_browser() const override { return false; }

 protected:
  std::shared_ptr<cdp::PageSession> page_;
};

// -------------------------------------------------------------- search

struct SearchFilter {
  std::string name;
  std::string collector;
};

SearchFilter search_filter(const Json& input) {
  const auto raw = kit::optional_text(input, "filter");
  const std::string word = read_ascii_lower(unicode::trim_white_space(raw.value_or("")));
  if (word.empty() || word == "top") return {"top", "searchResults"};
  if (word == "latest" || word == "live") return {"latest", "searchResults"};
  if (word == "people" || word == "user" || word == "users") return {"people", "searchPeople"};
  if (word == "media") return {"media", "searchMedia"};
  if (word == "lists" || word == "list") return {"lists", "searchLists"};
  throw Error("filter must be top, latest, people, media, or lists");
}

class SearchTool : public XReadTool {
 public:
  using XReadTool::XReadTool;
  std::string name() const override { return "search"; }
  std::string description() const override {
    return "Search X across top, latest, people, media, or lists. For top or latest results, set `deep` to open that "
           "many posts with trusted clicks in the current timeline, read details/replies, and restore the search URL "
           "and scroll position. Deep-read click or restoration failures fail closed and never fall back to direct "
           "post navigation. This tool is read-only.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}, {"maxLength", kMaxQueryChars}}},
              {"filter",
               {{"type", "string"},
                {"default", "top"},
                {"enum", {"top", "latest", "people", "media", "lists"}}}},
              {"num", bounded_integer(10, 1, 100)},
              {"deep", bounded_integer(0, 0, 100)},
              {"num_comments", bounded_integer(8, 0, 100)},
              {"wait_seconds", read_wait_schema()}}},
            {"required", {"query"}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string query = agent::missing_required_argument(input, "query");
    if (unicode::char_count(query) > kMaxQueryChars) throw Error("query must contain at most 512 characters");
    const SearchFilter filter = search_filter(input);
    const Collection args = collection_args(input);
    if (args.deep > 0 && !is_top_or_latest_filter(filter.name)) {
      return refuse_read({{"filter", filter.name},
                      {"supported_filters", {"top", "latest"}},
                      {"navigation_policy", kReadCardClickOnly}},
                     "deep_read_unsupported_filter");
    }

    navigate_site_page(*page_, x_search_url(query, filter.name), stop);
    const Json state_args = {{"query", query}, {"filter", filter.name}};
    const Json state = run_checked_browser_tool(*page_, kXSiteId, "searchState", state_args, args.wait, stop);
    const auto empty = [&](std::string_view reason) {
      return refuse_read(
          {{"query", query}, {"filter", filter.name}, {"state", state}, {"count", 0}, {"results", Json::array()}},
          reason);
    };
    if (const auto gate = blocked_reason(state)) return empty(*gate);
    if (!kit::flag(state, "ok")) return empty(kit::status_or(state, "search_results_unavailable"));

    PaginatedList found =
        run_paginated_browser_list(page_, context, kXSiteId, filter.collector, Json{{"limit", args.num}}, true);
    Json results = std::move(found.items);
    if (!results.is_array() || results.empty()) {
      return refuse_read({{"query", query}, {"filter", filter.name}, {"state", state}, {"count", 0},
                      {"results", std::move(results)}},
                     "search_results_unparsed");
    }

    const Json recheck = x_call(*page_, "searchState", state_args, stop);
    const std::size_t count = results.size();
    if (!kit::flag(recheck, "ok")) {
      std::string reason;
      if (const auto gate = blocked_reason(recheck)) {
        reason = *gate;
      } else {
        reason = kit::status_or(recheck, "page_unavailable_after_scroll");
      }
      return refuse_read({{"query", query}, {"filter", filter.name}, {"state", recheck}, {"count", count},
                      {"results", std::move(results)}, {"partial", true}},
                     reason);
    }
    Json read = {{"ok", true}, {"query", query}, {"filter", filter.name}};
    read["url"] = page_url_or(*page_, "", stop);
    read["count"] = count;
    read["results"] = std::move(results);
    read["state"] = recheck;
    if (!found.reason.empty()) read["reason"] = found.reason;  // why the results held no more
    if (args.deep == 0) return agent::tool_result_json(read);
    return agent::tool_result_json(with_deep_read(std::move(read), page_, context, "results", args));
  }
};

// ------------------------------------------------------------- profile

std::string profile_suffix(std::string_view tab) {
  if (tab == "replies") return "/with_replies";
  if (tab == "posts") return "";
  return "/" + std::string(tab);
}

class ProfileTool : public XReadTool {
 public:
  using XReadTool::XReadTool;
  std::string name() const override { return "profile"; }
  std::string description() const override {
    return "Read an X profile and one timeline tab: posts, replies, reposts, media, highlights, articles, or likes. "
           "Posts is the default. For the signed-in account's posts tab, clicks the profile sidebar first and opens "
           "the profile URL only if that click does not land. For post result tabs, set `deep` to open that many "
           "posts with trusted clicks in the current timeline, read details/replies, and restore the profile URL and "
           "scroll position. Deep-read click or restoration failures fail closed and never fall back to direct post "
           "navigation.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"profile", {{"type", "string"}}},
              {"tab",
               {{"type", "string"},
                {"default", "posts"},
                {"enum", {"posts", "replies", "reposts", "media", "highlights", "articles", "likes"}}}},
              {"num", bounded_integer(10, 1, 100)},
              {"deep", bounded_integer(0, 0, 100)},
              {"num_comments", bounded_integer(8, 0, 100)},
              {"wait_seconds", read_wait_schema()}}},
            {"required", {"profile"}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string given = agent::missing_required_argument(input, "profile");
    const XProfile parsed = parse_x_profile(given);
    std::string tab = "posts";
    if (const auto word = kit::optional_text(input, "tab")) {
      tab = normalize_profile_tab(*word);
    } else if (parsed.tab) {
      tab = *parsed.tab;
    }
    const std::string url = std::string(kXOrigin) + "/" + parsed.username + profile_suffix(tab);
    const Collection args = collection_args(input);

    const auto field = [](const Json& result, std::string_view key) { return kit::optional_text(result, key).value_or(""); };
    std::optional<Json> check;
    if (tab == "posts") check = sidebar_route(parsed.username, args.wait, stop);
    if (!check) {
      navigate_site_page(*page_, url, stop);
      check = run_checked_browser_tool(*page_, kXSiteId, "profileDetail", std::nullopt, args.wait, stop);
    }
    const Json& profile = *check;
    if (const auto gate = blocked_reason(profile)) {
      return refuse_read({{"profile", given}, {"url", url}, {"state", profile}}, *gate);
    }
    if (!kit::flag(profile, "ok") || field(profile, "username") != parsed.username || field(profile, "tab") != tab) {
      std::string reason;
      if (kit::flag(profile, "ok")) {
        reason = field(profile, "username") != parsed.username ? "wrong_profile" : "profile_tab_mismatch";
      } else {
        reason = kit::status_or(profile, "profile_unavailable");
      }
      return refuse_read({{"profile", given}, {"tab", tab}, {"url", url}, {"state", profile}}, reason);
    }

    PaginatedList found =
        run_paginated_browser_list(page_, context, kXSiteId, "profilePosts", Json{{"limit", args.num}}, true);
    Json posts = std::move(found.items);
    const Json recheck = x_call(*page_, "profileDetail", std::nullopt, stop);
    const std::string checked_name = field(profile, "username");
    const bool same_account = !checked_name.empty() && checked_name == field(recheck, "username");
    if (!kit::flag(recheck, "ok") || !same_account || field(recheck, "tab") != tab) {
      std::string reason;
      if (kit::flag(recheck, "ok")) {
        reason = same_account ? "profile_tab_mismatch" : "profile_changed_during_read";
      } else if (const auto gate = blocked_reason(recheck)) {
        reason = *gate;
      } else {
        reason = kit::status_or(recheck, "page_unavailable_after_scroll");
      }
      return refuse_read({{"profile", profile}, {"state", recheck}, {"posts", std::move(posts)}, {"partial", true}},
                     reason);
    }
    const std::size_t count = posts.is_array() ? posts.size() : 0;
    Json read = {{"ok", true}, {"tab", tab}, {"profile", profile}};
    read["posts"] = std::move(posts);
    read["count"] = count;
    if (!found.reason.empty()) read["reason"] = found.reason;  // why the profile held no more posts
    if (args.deep == 0) return agent::tool_result_json(read);
    return agent::tool_result_json(with_deep_read(std::move(read), page_, context, "posts", args));
  }

 private:
  // The way a person opens their own posts: one click on the side
  // navigation's profile link. The profile check when the click landed on
  // the account's posts tab; nothing when the address must be opened.
  std::optional<Json> sidebar_route(const std::string& username, double wait, std::stop_token stop) const {
    if (!x_home_url_flags(page_url_or(*page_, "", stop)).on_x) return std::nullopt;
    const Json target = x_call(*page_, "navLinkTarget", Json{{"name", "profile"}}, stop);
    const auto point = x_owned_hit_point(target);
    if (read_ascii_lower(kit::optional_text(target, "username").value_or("")) != username || !point) return std::nullopt;
    page_->click_at(point->first, point->second, stop);
    Json check = run_checked_browser_tool(*page_, kXSiteId, "profileDetail", std::nullopt, wait, stop);
    if (kit::flag(check, "ok") && read_ascii_lower(kit::optional_text(check, "username").value_or("")) == username &&
        kit::optional_text(check, "tab") == "posts") {
      return check;
    }
    return std::nullopt;
  }
};

// ----------------------------------------------------------- get_posts

struct PostAddress {
  std::string input;
  std::string url;
  std::string id;
};

// Every element is checked before any post is opened, so a bad list touches
// no page and loses no record.
std::vector<PostAddress> post_addresses(const Json& input) {
  const Json* posts = nullptr;
  if (input.is_object()) {
    const auto it = input.find("posts");
    if (it != input.end() && it->is_array()) posts = &*it;
  }
  if (posts == nullptr) throw Error("missing required argument: posts");
  if (posts->empty()) throw Error("at least one --post is required");
  std::vector<PostAddress> out;
  for (const Json& element : *posts) {
    const std::string text = element.is_string() ? std::string(unicode::trim_white_space(element.get<std::string>()))
                                                 : std::string();
    if (text.empty()) throw Error("each --post must be a non-empty URL or id");
    PostAddress address{text, canonical_x_post_url(text), ""};
    const auto id = x_post_id_from_url(address.url);
    if (!id) throw Error("canonical X post URL is missing a status id");
    address.id = *id;
    out.push_back(std::move(address));
  }
  return out;
}

class GetPostsTool : public XReadTool {
 public:
  using XReadTool::XReadTool;
  std::string name() const override { return "get_posts"; }
  std::string description() const override {
    return "Read one or more X posts by URL or numeric id, including visible replies and media.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"posts", {{"type", "array"}, {"items", {{"type", "string"}}}}},
              {"num_comments", bounded_integer(8, 0, 100)},
              {"wait_seconds", read_wait_schema()}}},
            {"required", {"posts"}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::vector<PostAddress> addresses = post_addresses(input);
    const std::int64_t limit = x_num_comments(input);
    const double wait = x_wait_seconds(input);
    const Json& raw = input["posts"];

    Json records = Json::array();
    Json stopped = nullptr;
    bool all_ok = true;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      Json record = read_post(addresses[i], limit, wait, context);
      const auto gate = blocked_reason(record);
      all_ok = all_ok && kit::flag(record, "ok");
      records.push_back(std::move(record));
      if (!gate) continue;
      stopped = *gate;
      for (std::size_t rest = i + 1; rest < addresses.size(); ++rest) {
        const Json& element = raw[rest];
        records.push_back({{"ok", false},
                           {"status", "unprocessed_after_gate"},
                           {"reason", *gate},
                           {"input", element.is_string() ? element : Json("")}});
        all_ok = false;
      }
      break;
    }
    const std::size_t count = records.size();
    return agent::tool_result_json(
        {{"ok", all_ok}, {"count", count}, {"posts", std::move(records)}, {"stopped_on_gate", stopped}});
  }

 private:
  Json read_post(const PostAddress& post, std::int64_t limit, double wait, const agent::ToolContext& context) const {
    const std::stop_token stop = context.stop_token();
    const auto is_post = [&](const Json& result) {
      return kit::flag(result, "ok") && kit::optional_text(result, "id") == post.id;
    };
    navigate_site_page(*page_, post.url, stop);
    const Json first = run_checked_browser_tool(*page_, kXSiteId, "postDetail", std::nullopt, wait, stop);
    if (const auto gate = blocked_reason(first)) {
      return set_result_reason({{"input", post.input}, {"url", post.url}, {"entity", first}}, *gate);
    }
    if (!is_post(first)) {
      const std::string reason = kit::flag(first, "ok") ? "wrong_post" : kit::status_or(first, "post_unavailable");
      return set_result_reason(
          {{"input", post.input}, {"expected_id", post.id}, {"url", post.url}, {"entity", first}}, reason);
    }

    const Json entity = run_paginated_browser_tool(page_, context, kXSiteId, "postDetail", std::nullopt, false);
    if (const auto gate = blocked_reason(entity)) {
      return set_result_reason({{"input", post.input}, {"url", post.url}, {"entity", entity}}, *gate);
    }
    if (!is_post(entity)) {
      const std::string reason =
          kit::flag(entity, "ok") ? "post_changed_during_read" : kit::status_or(entity, "post_changed_during_read");
      return set_result_reason(
          {{"input", post.input}, {"expected_id", post.id}, {"url", post.url}, {"entity", entity}}, reason);
    }

    Json comments = Json::array();
    std::string comments_end;
    if (limit > 0) {
      try {
        PaginatedList replies =
            run_paginated_browser_list(page_, context, kXSiteId, "comments", Json{{"limit", limit}}, true);
        comments = std::move(replies.items);
        comments_end = std::move(replies.reason);
      } catch (const Error& failure) {
        Json state;
        try {
          state = x_call(*page_, "pageState", std::nullopt, stop);
        } catch (const Error& state_failure) {
          state = {{"ok", false}, {"status", "state_check_failed"}, {"error", state_failure.what()}};
        }
        const auto gate = blocked_reason(state);
        const std::string reason = gate ? std::string(*gate) : "comment_collection_failed";
        return set_result_reason(
            {{"input", post.input}, {"url", post.url}, {"entity", entity}, {"state", state}, {"error", failure.what()}},
            reason);
      }
    }

    const Json final_state = x_call(*page_, "postDetail", std::nullopt, stop);
    if (!is_post(final_state)) {
      std::string reason;
      if (kit::flag(final_state, "ok")) {
        reason = "post_changed_during_read";
      } else if (const auto gate = blocked_reason(final_state)) {
        reason = *gate;
      } else {
        reason = kit::status_or(final_state, "page_changed_during_read");
      }
      return set_result_reason({{"input", post.input}, {"url", post.url}, {"entity", entity},
                                {"comments", std::move(comments)}, {"state", final_state}, {"partial", true}},
                               reason);
    }
    Json read = {{"ok", true},
                 {"input", post.input},
                 {"url", page_url_or(*page_, post.url, stop)},
                 {"entity", entity},
                 {"comments", std::move(comments)},
                 {"state", final_state}};
    if (!comments_end.empty()) read["comments_reason"] = comments_end;  // why fewer replies than asked for
    return read;
  }
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_search_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<SearchTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_profile_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<ProfileTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_get_posts_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<GetPostsTool>(std::move(page));
}

}  // namespace norva::sites::x
