// home, notifications and followers: the proven timeline read. Open the
// surface, prove it with a polled state check, switch the tab by one trusted
// click when needed, collect across scroll pages and check the state again.
// Whatever the page explains is a result with `ok` false and a reason; only
// unusable arguments and failed calls, clicks and navigations are errors.
#include <chrono>
#include <cstdint>
#include <string>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxHomeTabChars = 40;
// How long the Followers count link may take to appear on the profile.
constexpr double kFollowersLinkSeconds = 8;

std::string address(std::string_view path) { return std::string(kXOrigin) + std::string(path); }

std::size_t length_of(const Json& collection) { return collection.is_array() ? collection.size() : 0; }

// The page's URL, or "" when it cannot be read.
std::string page_url_or_empty(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return site_page_url(page, std::move(stop));
  } catch (const Error&) {
    return "";
  }
}

// A refusal: `fields` with `ok` false and the reason.
agent::ToolResult refused(Json fields, std::string_view reason) {
  return agent::tool_result_json(set_result_reason(std::move(fields), reason));
}

Json schema_integer(int fallback) {
  return {{"type", "integer"}, {"default", fallback}, {"minimum", 1}, {"maximum", 100}};
}

Json schema_wait() { return {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}; }

class XTool : public agent::AgentTool {
 public:
  explicit XTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  bool works_without_browser() const override { return false; }

 protected:
  std::shared_ptr<cdp::PageSession> page_;
};

// ---------------------------------------------------------------- home

class HomeTool : public XTool {
 public:
  using XTool::XTool;
  std::string name() const override { return "home"; }
  std::string description() const override {
    return "Read the X home timeline. `tab` is the visible label, such as For you, Following, or another tab on the "
           "account. For you is the default. This tool is read-only.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"tab", {{"type", "string"}, {"default", "for you"}}},
              {"num", schema_integer(10)},
              {"wait_seconds", schema_wait()}}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string tab = home_tab(input);
    const std::int64_t num = x_num(input, 10);
    const double wait = x_wait_seconds(input);
    const auto empty = [&](Json state, Json shown_tab, std::string_view reason) {
      return refused({{"tab", std::move(shown_tab)}, {"state", std::move(state)}, {"count", 0},
                      {"results", Json::array()}},
                     reason);
    };

    navigate_site_page(*page_, address("/home"), stop);
    const Json first = run_checked_browser_tool(*page_, kXSiteId, "feedState", Json{{"tab", ""}}, wait, stop);
    if (const auto gate = blocked_reason(first)) return empty(first, tab, *gate);
    if (!kit::flag(first, "ok") && kit::optional_text(first, "status") != "tab_mismatch") {
      return empty(first, tab, kit::status_or(first, "home_unavailable"));
    }

    const Json target = x_call(*page_, "feedTabTarget", Json{{"tab", tab}}, stop);
    if (!kit::flag(target, "ok")) return empty(target, tab, kit::status_or(target, "home_tab_unavailable"));
    const std::string label = kit::optional_text(target, "tab").value_or("");
    if (x_member_or(target, "selected", false) != true) {
      const std::string before = kit::optional_text(first, "first_id").value_or("");
      const auto point = x_owned_hit_point(target);
      if (!point) return empty(target, tab, "home_tab_unavailable");
      page_->click_at(point->first, point->second, stop);
      const Json settled = settle(tab, before, TimelineMark::of(first), wait, stop);
      if (!kit::flag(settled, "ok")) return empty(settled, tab, kit::status_or(settled, "home_tab_not_settled"));
    }

    const Json check = x_call(*page_, "feedState", Json{{"tab", tab}}, stop);
    if (!kit::flag(check, "ok")) return empty(check, label, kit::status_or(check, "home_tab_mismatch"));

    PaginatedList found = run_paginated_browser_list(page_, context, kXSiteId, "feedPosts", Json{{"limit", num}}, true);
    Json results = std::move(found.items);
    if (!results.is_array() || results.empty()) {
      return refused({{"tab", x_member_or(check, "tab", tab)}, {"state", check}, {"count", 0},
                      {"results", std::move(results)}},
                     "home_results_unparsed");
    }

    const Json recheck = x_call(*page_, "feedState", Json{{"tab", tab}}, stop);
    const std::size_t count = results.size();
    if (!kit::flag(recheck, "ok")) {
      return refused({{"tab", x_member_or(recheck, "tab", tab)},
                      {"state", recheck},
                      {"count", count},
                      {"results", std::move(results)},
                      {"partial", true}},
                     kit::status_or(recheck, "page_unavailable_after_scroll"));
    }
    Json read = {{"ok", true},
                 {"tab", x_member_or(recheck, "tab", label)},
                 {"tabs", x_member_or(recheck, "tabs", Json::array())}};
    read["url"] = page_url_or_empty(*page_, stop);
    read["count"] = count;
    read["results"] = std::move(results);
    read["state"] = recheck;
    if (!found.reason.empty()) read["reason"] = found.reason;  // why the timeline held no more posts
    return agent::tool_result_json(read);
  }

 private:
  static std::string home_tab(const Json& input) {
    const std::string raw = kit::optional_text(input, "tab").value_or("for you");
    const std::string tab(unicode::trim_white_space(raw));
    if (tab.empty() || unicode::char_count(tab) > kMaxHomeTabChars) {
      throw Error("tab must be a non-empty home tab label of at most 40 characters");
    }
    return tab;
  }

  // The page script's timeline watch as one state read it: the document's
  // key and how often its home timeline has turned between posts and none.
  struct TimelineMark {
    std::string key;
    std::int64_t turns = -1;

    static TimelineMark of(const Json& state) {
      const Json turns = x_member_or(state, "timeline_turns", nullptr);
      return {x_text_of(state, "timeline_watch").value_or(""),
              turns.is_number_integer() ? turns.get<std::int64_t>() : -1};
    }
    // Whether the timeline was empty at some moment between `earlier` and
    // this reading: it turned since, or the document is another one.
    bool passed_empty_since(const TimelineMark& earlier) const {
      if (key.empty() || turns < 0 || earlier.key.empty() || earlier.turns < 0) return false;
      return key != earlier.key || turns > earlier.turns;
    }
  };

  // After the tab click: a ready state for the tab counts only once it shows
  // another first post than before the click, or follows an empty timeline
  // since the click, so the old tab's timeline is never taken for the new
  // one. The page's timeline watch keeps a blank shorter than a poll: a poll
  // that sees posts again still learns from the watch that they are new.
  Json settle(const std::string& tab, const std::string& before, const TimelineMark& mark, double wait,
              std::stop_token stop) const {
    const Deadline deadline =
        Deadline::in(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
    Json last = {{"ok", false}, {"status", "home_tab_not_settled"}};
    bool seen_empty = false;
    while (!deadline.expired()) {
      last = x_call(*page_, "feedState", Json{{"tab", tab}}, stop);
      if (blocked_reason(last)) return last;
      const Json count = x_member_or(last, "result_count", nullptr);
      const bool has_posts = count.is_number_integer() && (count.is_number_unsigned() ? count.get<std::uint64_t>() > 0
                                                                                       : count.get<std::int64_t>() > 0);
      if (TimelineMark::of(last).passed_empty_since(mark)) seen_empty = true;
      bool stale = false;
      if (!has_posts) {
        seen_empty = true;
      } else {
        stale = !seen_empty && (before.empty() || kit::optional_text(last, "first_id").value_or("") == before);
      }
      if (kit::flag(last, "ok") && !stale) return last;
      kit::pause(poll_timing().interval, stop, "home tab wait cancelled");
    }
    if (!last.is_object()) last = Json::object();
    if (!last.contains("status") || !last["status"].is_string()) last["status"] = "home_tab_not_settled";
    last["ok"] = false;
    return last;
  }
};

// ------------------------------------------------------- notifications

class NotificationsTool : public XTool {
 public:
  using XTool::XTool;
  std::string name() const override { return "notifications"; }
  std::string description() const override {
    return "Read the X notifications timeline. Clicks the sidebar Notifications link and scrolls. Opens the "
           "notifications URL only if that link is missing or the click does not land. `tab` is all or mentions. "
           "This tool is read-only.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"tab", {{"type", "string"}, {"default", "all"}, {"enum", {"all", "mentions"}}}},
              {"num", schema_integer(20)},
              {"wait_seconds", schema_wait()}}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string tab = notifications_tab(input);
    const std::int64_t num = x_num(input, 20);
    const double wait = x_wait_seconds(input);
    const std::string notifications = address("/notifications");

    // Open it as a person does: the sidebar link, the address only when the
    // link is missing.
    bool by_navigation = false;
    if (x_home_url_flags(page_url_or_empty(*page_, stop)).on_x) {
      if (!click_x_nav_link(*page_, "notifications", stop).clicked) {
        navigate_site_page(*page_, notifications, stop);
        by_navigation = true;
      }
    } else {
      navigate_site_page(*page_, notifications, stop);
      by_navigation = true;
    }
    const Json empty_tab = {{"tab", ""}};
    Json opening = run_checked_browser_tool(*page_, kXSiteId, "notificationsState", empty_tab, wait, stop);
    if (!kit::flag(opening, "ok") && !by_navigation) {
      // The click did not land: load the address once.
      navigate_site_page(*page_, notifications, stop);
      opening = run_checked_browser_tool(*page_, kXSiteId, "notificationsState", empty_tab, wait, stop);
    }

    Json final_state = opening;
    if (kit::flag(opening, "ok") && !blocked_reason(opening) &&
        normalize_x_label(kit::optional_text(opening, "tab").value_or("")) != tab) {
      const Json target = x_call(*page_, "notificationsTabTarget", Json{{"tab", tab}}, stop);
      if (x_member_or(target, "selected", false) == true) {
        final_state = wait_x_notifications_state(*page_, tab, wait, stop);
      } else if (const auto point = x_owned_hit_point(target)) {
        page_->click_at(point->first, point->second, stop);
        final_state = wait_x_notifications_state(*page_, tab, wait, stop);
      } else {
        final_state = target;
      }
    }
    const auto empty = [&](std::string_view reason) {
      return refused({{"tab", tab}, {"state", final_state}, {"count", 0}, {"results", Json::array()}}, reason);
    };
    if (const auto gate = blocked_reason(final_state)) return empty(*gate);
    if (!kit::flag(final_state, "ok")) return empty(kit::status_or(final_state, "notifications_unavailable"));

    PaginatedList found =
        run_paginated_browser_list(page_, context, kXSiteId, "notificationItems", Json{{"limit", num}}, true);
    Json results = std::move(found.items);
    const Json recheck = x_call(*page_, "notificationsState", Json{{"tab", tab}}, stop);
    const std::size_t count = length_of(results);
    if (!kit::flag(recheck, "ok")) {
      return refused({{"tab", tab}, {"state", recheck}, {"count", count}, {"results", std::move(results)},
                      {"partial", true}},
                     kit::status_or(recheck, "page_unavailable_after_scroll"));
    }
    Json read = {{"ok", true},
                 {"tab", x_member_or(recheck, "tab", tab)},
                 {"tabs", x_member_or(recheck, "tabs", Json::array())},
                 {"actor", x_member_or(recheck, "actor", "")}};
    read["url"] = page_url_or_empty(*page_, stop);
    read["count"] = count;
    read["results"] = std::move(results);
    read["state"] = recheck;
    if (!found.reason.empty()) read["reason"] = found.reason;  // why the list held no more
    return agent::tool_result_json(read);
  }

 private:
  static std::string notifications_tab(const Json& input) {
    const std::string raw = kit::optional_text(input, "tab").value_or("all");
    std::string tab = normalize_x_label(raw);
    if (tab.empty()) tab = "all";
    if (tab != "all" && tab != "mentions") throw Error("tab must be all or mentions");
    return tab;
  }
};

// ----------------------------------------------------------- followers

bool usable_username(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

class FollowersTool : public XTool {
 public:
  using XTool::XTool;
  std::string name() const override { return "followers"; }
  std::string description() const override {
    return "Read people who follow the signed-in account and still show Follow back. Clicks Profile, then the "
           "Followers link, and scrolls. Opens the followers URL only if those clicks do not land. This tool is "
           "read-only.";
  }
  Json input_schema() const override {
    return {{"type", "object"}, {"properties", {{"num", schema_integer(20)}, {"wait_seconds", schema_wait()}}}};
  }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::int64_t num = x_num(input, 20);
    const double wait = x_wait_seconds(input);

    const Json final_state = open_list(wait, stop);
    const auto empty = [&](std::string_view reason) {
      return refused({{"state", final_state}, {"count", 0}, {"results", Json::array()}}, reason);
    };
    if (const auto gate = blocked_reason(final_state)) return empty(*gate);
    if (!kit::flag(final_state, "ok")) return empty(kit::status_or(final_state, "followers_unavailable"));

    PaginatedList found =
        run_paginated_browser_list(page_, context, kXSiteId, "followBackCandidates", Json{{"limit", num}}, true);
    Json results = std::move(found.items);
    const Json recheck = x_call(*page_, "followersState", std::nullopt, stop);
    const std::size_t count = length_of(results);
    if (!kit::flag(recheck, "ok")) {
      return refused({{"state", recheck}, {"count", count}, {"results", std::move(results)}, {"partial", true}},
                     kit::status_or(recheck, "page_unavailable_after_scroll"));
    }
    Json read = {{"ok", true},
                 {"username", x_member_or(recheck, "username", "")},
                 {"actor", x_member_or(recheck, "actor", "")}};
    read["url"] = page_url_or_empty(*page_, stop);
    read["count"] = count;
    read["results"] = std::move(results);
    read["state"] = recheck;
    if (!found.reason.empty()) read["reason"] = found.reason;  // why the list held no more
    return agent::tool_result_json(read);
  }

 private:
  // Walks to the signed-in account's followers list by its own links:
  // Profile, the Followers count link, the Followers tab; the followers
  // address only when those clicks do not land. The state that decides
  // whether to collect.
  Json open_list(double wait, std::stop_token stop) const {
    std::string url = page_url_or_empty(*page_, stop);
    const bool on_x = x_home_url_flags(url).on_x;
    if (on_x && is_x_followers_url(url)) {
      return run_checked_browser_tool(*page_, kXSiteId, "followersState", std::nullopt, wait, stop);
    }
    if (!on_x) {
      navigate_site_page(*page_, address("/home"), stop);
      url = page_url_or_empty(*page_, stop);
    }
    if (!is_x_followers_url(url) && !has_verified_followers_path(url)) click_x_nav_link(*page_, "profile", stop);

    const Json link = wait_x_owned_target(*page_, "followersLinkTarget", kFollowersLinkSeconds, stop);
    std::string username = kit::optional_text(link, "username").value_or("");
    std::optional<Json> state;
    if (const auto point = x_owned_hit_point(link)) {
      page_->click_at(point->first, point->second, stop);
      state = open_x_followers_tab(*page_, wait, stop);
    } else if (has_verified_followers_path(url)) {
      state = open_x_followers_tab(*page_, wait, stop);
    }
    if (state) return *state;

    if (username.empty()) {
      username = kit::optional_text(x_call(*page_, "navLinkTarget", Json{{"name", "profile"}}, stop), "username").value_or("");
    }
    // The name goes into an address: only a plain X username does.
    if (!usable_username(username)) return {{"ok", false}, {"status", "actor_not_found"}};
    navigate_site_page(*page_, address("/" + username + "/followers"), stop);
    return run_checked_browser_tool(*page_, kXSiteId, "followersState", std::nullopt, wait, stop);
  }
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_home_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<HomeTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_notifications_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<NotificationsTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_followers_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<FollowersTool>(std::move(page));
}

}  // namespace norva::sites::x
