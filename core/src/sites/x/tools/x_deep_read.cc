#include "sites/x/tools/x_deep_read.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/x.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kDeepCardClickOnly = "card_click_only";
constexpr int kLocatePasses = 40;
constexpr auto kBeforeRecheck = 180ms;
constexpr auto kAfterScroll = 350ms;
constexpr auto kAtEndPause = 600ms;
constexpr auto kOpenPoll = 250ms;
constexpr auto kRestorePoll = 250ms;
constexpr std::string_view kHistoryBack = "(() => { history.back(); return {ok: true}; })()";

void deep_pause(std::chrono::milliseconds how_long, std::stop_token stop) {
  kit::pause(how_long, std::move(stop), "X deep read cancelled");
}

Deadline deadline_in_seconds(double seconds) {
  return Deadline::in(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::string url_or_empty(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return site_page_url(page, std::move(stop));
  } catch (const Error&) {
    return "";
  }
}

Json surface_state(const cdp::PageSession& page, std::stop_token stop) {
  return x_call(page, "sourceSurfaceState", std::nullopt, std::move(stop));
}

// A non-negative JSON integer within the signed 64-bit range, else nothing.
std::optional<std::int64_t> count_of(const Json& result, std::string_view key) {
  const std::optional<std::int64_t> value = kit::integer(result, key);
  return value && *value >= 0 ? value : std::nullopt;
}

std::int64_t scroll_y_of(const Json& state) { return count_of(state, "scroll_y").value_or(0); }

// Two members are alike when both are the same text or neither is a text.
bool same_text_member(const Json& a, const Json& b, std::string_view key) {
  const auto left = kit::optional_text(a, key);
  const auto right = kit::optional_text(b, key);
  return left == right;
}

bool rescannable(const Json& target) {
  const auto status = kit::optional_text(target, "status");
  return status == "post_not_found" || status == "post_link_obscured" || status == "post_link_not_visible";
}

// The scroll tool of the list the page shows, or nothing.
std::optional<std::string_view> scroll_tool_of(const Json& state) {
  const auto type = kit::optional_text(state, "page_type");
  if (type == "search") return "scrollResults";
  if (type == "profile") return "scrollPosts";
  return std::nullopt;
}

bool shows_list(const Json& state) { return kit::flag(state, "ok") && kit::flag(state, "hydrated"); }

Json close_after_error(const Error& error) { return {{"ok", false}, {"error", error.what()}}; }

// The return to the list; an error becomes a failed close record.
Json close_record(const cdp::PageSession& page, const std::string& source_url, const Json& source_state,
                  double wait_seconds, std::stop_token stop) {
  try {
    return restore_originating_list(page, source_url, source_state, wait_seconds, std::move(stop));
  } catch (const Error& error) {
    return close_after_error(error);
  }
}

Json record_base(const std::string& post_id) {
  return {{"post_id", post_id}, {"navigation_policy", kDeepCardClickOnly}};
}

// The digits of a result entry's `id`, trimmed; nothing when it is no digit string.
std::optional<std::string> entry_post_id(const Json& entry) {
  const auto id = kit::optional_text(entry, "id");
  if (!id) return std::nullopt;
  const std::string trimmed(unicode::trim_white_space(*id));
  if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return trimmed;
}

}  // namespace

// ------------------------------------------------------------- the driver

Json deep_read_timeline_posts(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                              const Json& results, std::int64_t deep, std::int64_t num_comments,
                              double wait_seconds) {
  Json records = Json::array();
  if (deep < 1 || !results.is_array()) return records;
  for (const Json& entry : results) {
    if (static_cast<std::int64_t>(records.size()) >= deep) break;
    const auto post_id = entry_post_id(entry);
    if (!post_id) continue;
    Json record;
    try {
      record = deep_read_post(page, context, *post_id, num_comments, wait_seconds);
    } catch (const Error& error) {
      Json failed = record_base(*post_id);
      failed["origin_preserved"] = false;
      failed["error"] = error.what();
      record = set_result_reason(std::move(failed), "deep_read_error");
    }
    bool go_on = false;
    const auto close = record.is_object() ? record.find("close") : record.end();
    if (record.is_object() && close != record.end() && close->is_object() && close->contains("ok") &&
        (*close)["ok"].is_boolean()) {
      go_on = (*close)["ok"] == true;
    } else {
      go_on = kit::flag(record, "origin_preserved");
    }
    records.push_back(std::move(record));
    if (!go_on) break;
  }
  return records;
}

// --------------------------------------------------------------- one post

Json deep_read_post(const std::shared_ptr<cdp::PageSession>& page_handle, const agent::ToolContext& context,
                    const std::string& post_id, std::int64_t num_comments, double wait_seconds) {
  const cdp::PageSession& page = *page_handle;
  const std::stop_token stop = context.stop_token();

  // Capture the list to come back to.
  const std::string source_url = url_or_empty(page, stop);
  const Json source_state = surface_state(page, stop);
  const auto type = kit::optional_text(source_state, "page_type");
  if (type != "search" && type != "profile") {
    Json record = record_base(post_id);
    record["source_url"] = source_url;
    record["origin_preserved"] = true;
    record["source_state"] = source_state;
    return set_result_reason(std::move(record), "unsupported_source_surface");
  }
  const auto failure = [&](Json evidence, std::string_view reason) {
    return pre_click_failure_entry(std::move(evidence), page, post_id, source_url, source_state, reason,
                                   wait_seconds, stop);
  };
  const Json card_args = {{"id", post_id}};

  // Locate the card.
  PostCardSearch search;
  try {
    search = locate_post_card(page, card_args, stop);
  } catch (const Error& error) {
    return failure(Json{{"error", error.what()}}, "post_card_relocation_error");
  }
  if (!search.located) {
    const std::string reason = kit::optional_text(search.target, "status").value_or("post_card_not_found");
    return failure(Json{{"open", search.target}}, reason);
  }

  // Confirm it right before the click.
  deep_pause(kBeforeRecheck, stop);
  Json fresh;
  try {
    fresh = x_call(page, "postCardTarget", card_args, stop);
  } catch (const Error& error) {
    return failure(Json{{"initial_target", search.target}, {"error", error.what()}}, "post_target_refresh_error");
  }
  if (!kit::flag(fresh, "ok") || !same_text_member(fresh, search.target, "url")) {
    return failure(Json{{"initial_target", search.target}, {"fresh_target", fresh}},
                   "post_card_changed_before_click");
  }
  const auto point = validated_post_click_point(fresh, post_id);
  if (const auto* message = std::get_if<std::string>(&point)) {
    return failure(Json{{"target", fresh}, {"error", *message}}, "post_target_validation_error");
  }
  const auto [x, y] = std::get<std::pair<double, double>>(point);

  // One trusted click, never a second one.
  try {
    page.click_at(x, y, stop);
  } catch (const Error& error) {
    Json record = record_base(post_id);
    record["source_url"] = source_url;
    record["error"] = error.what();
    record["close"] = close_record(page, source_url, source_state, wait_seconds, stop);
    return set_result_reason(std::move(record), "post_click_error");
  }

  // Wait for the post to open.
  const Deadline deadline = deadline_in_seconds(std::clamp(wait_seconds, 1.0, 330.0));
  Json open = {{"ok", false}, {"status", "waiting"}};
  Json probe_error = nullptr;
  while (!deadline.expired()) {
    try {
      open = x_call(page, "postOpenState", card_args, stop);
      if (kit::flag(open, "ok") || blocked_reason(open) || kit::optional_text(open, "status") == "wrong_post") break;
    } catch (const Error& error) {
      probe_error = error.what();
    }
    deep_pause(kOpenPoll, stop);
  }
  if (!kit::flag(open, "ok")) {
    std::string reason = "post_click_failed";
    if (const auto gate = blocked_reason(open)) {
      reason = *gate;
    } else if (const auto status = kit::optional_text(open, "status")) {
      reason = *status;
    }
    Json record = record_base(post_id);
    record["source_url"] = source_url;
    record["open"] = open;
    record["probe_error"] = probe_error;
    record["close"] = close_record(page, source_url, source_state, wait_seconds, stop);
    return set_result_reason(std::move(record), reason);
  }

  // Read the opened post.
  Json entity = nullptr;
  Json comments = num_comments < 1 ? Json::array() : Json(nullptr);
  Json state = nullptr;
  std::string comments_reason;
  Json stage_errors = Json::object();
  const auto stage = [&](const char* name, auto&& step) {
    try {
      step();
    } catch (const Error& error) {
      stage_errors[name] = error.what();
    }
  };
  stage("entity", [&] {
    entity = run_paginated_browser_tool(page_handle, context, kXSiteId, "postDetail", std::nullopt, false);
    if (!kit::flag(entity, "ok") || kit::optional_text(entity, "id") != post_id) {
      stage_errors["entity"] = "X post identity changed during click-first read";
    }
  });
  if (!stage_errors.contains("entity")) {
    if (num_comments >= 1) {
      stage("comments", [&] {
        PaginatedList replies = run_paginated_browser_list(page_handle, context, kXSiteId, "comments",
                                                           Json{{"limit", num_comments}}, true);
        comments = std::move(replies.items);
        comments_reason = std::move(replies.reason);
      });
    }
    stage("final_state", [&] {
      Json result = x_call(page, "pageState", std::nullopt, stop);
      std::optional<std::string> id;
      if (result.is_object()) {
        id = x_post_id_from_url(kit::optional_text(result, "url").value_or(""));
        result["post_id"] = id.value_or("");
      }
      state = std::move(result);
      if (!kit::flag(state, "ok") || !id || *id != post_id) {
        stage_errors["final_state"] = "X post route changed or became unavailable during reply collection";
      }
    });
  }

  Json close = close_record(page, source_url, source_state, wait_seconds, stop);
  return deep_post_entry(post_id, source_url, std::move(entity), std::move(comments), std::move(state),
                         stage_errors, std::move(close), comments_reason);
}

// ---------------------------------------------------------------- steps

PostCardSearch locate_post_card(const cdp::PageSession& page, const Json& card_args, std::stop_token stop) {
  const auto look = [&]() { return x_call(page, "postCardTarget", card_args, stop); };
  // Located, not located, or (nothing) go on scanning.
  const auto decided = [](const Json& target) -> std::optional<PostCardSearch> {
    if (kit::flag(target, "ok")) return PostCardSearch{true, target};
    if (!rescannable(target)) return PostCardSearch{false, target};
    return std::nullopt;
  };

  Json target = look();
  if (auto outcome = decided(target)) return *outcome;
  const auto tool = scroll_tool_of(surface_state(page, stop));
  if (!tool) return {false, target};
  if (!kit::flag(x_call(page, *tool, Json{{"to_top", true}}, stop), "ok")) return {false, target};
  deep_pause(kAfterScroll, stop);

  for (int pass = 0; pass < kLocatePasses; ++pass) {
    target = look();
    if (auto outcome = decided(target)) return *outcome;
    if (!kit::flag(x_call(page, *tool, Json::object(), stop), "ok")) return {false, target};
    deep_pause(kAfterScroll, stop);
    target = look();
    if (auto outcome = decided(target)) return *outcome;
    const Json before = surface_state(page, stop);
    if (!kit::flag(before, "at_end")) continue;
    deep_pause(kAtEndPause, stop);
    target = look();
    if (auto outcome = decided(target)) return *outcome;
    const Json after = surface_state(page, stop);
    const auto grew = [&](std::string_view key) {
      const auto b = count_of(before, key);
      const auto a = count_of(after, key);
      return !a || !b || *a > *b;
    };
    if (kit::flag(after, "at_end") && !grew("result_count") && !grew("document_height")) return {false, target};
  }
  return {false, target};
}

std::variant<std::pair<double, double>, std::string> validated_post_click_point(const Json& target,
                                                                                const std::string& post_id) {
  if (!kit::flag(target, "ok") || !kit::flag(target, "hit_owned") || kit::optional_text(target, "id") != post_id) {
    return std::string("X post click target is not owned by the expected timeline post");
  }
  if (x_post_id_from_url(kit::optional_text(target, "url").value_or("")) != post_id) {
    return std::string("X post identity changed before click");
  }
  const auto number = [&](const char* key) -> std::optional<double> {
    const auto it = target.find(key);
    if (it == target.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto x = number("x");
  if (!x) return std::string("X post target is missing x");
  const auto y = number("y");
  if (!y) return std::string("X post target is missing y");
  return std::make_pair(*x, *y);
}

Json pre_click_failure_entry(Json evidence, const cdp::PageSession& page, const std::string& post_id,
                             const std::string& source_url, const Json& source_state, std::string_view reason,
                             double wait_seconds, std::stop_token stop) {
  Json record = record_base(post_id);
  record["source_url"] = source_url;
  record["evidence"] = std::move(evidence);
  record["close"] = close_record(page, source_url, source_state, wait_seconds, std::move(stop));
  return set_result_reason(std::move(record), reason);
}

Json deep_post_entry(const std::string& post_id, const std::string& source_url, Json entity, Json comments,
                     Json state, const Json& stage_errors, Json close, std::string_view comments_reason) {
  const bool read = !stage_errors.is_object() || stage_errors.empty();
  const bool ok = read && kit::flag(close, "ok");
  Json record = record_base(post_id);
  record["ok"] = ok;
  record["reason"] = ok ? Json(nullptr) : Json(read ? "originating_list_not_restored" : "post_read_failed");
  record["source_url"] = source_url;
  record["open_strategy"] = "trusted_cdp_timeline_click";
  record["entity"] = std::move(entity);
  record["comments"] = std::move(comments);
  if (!comments_reason.empty()) record["comments_reason"] = comments_reason;  // fewer replies than asked for
  record["state"] = std::move(state);
  record["stage_errors"] = stage_errors.is_object() ? stage_errors : Json::object();
  record["close"] = std::move(close);
  return record;
}

// ------------------------------------------------------ back to the list

bool is_source_surface(const std::string& source_url, const Json& source_state, const std::string& current_url,
                       const Json& current_state) {
  if (current_url != source_url || blocked_reason(current_state) || !shows_list(current_state)) return false;
  const auto type = kit::optional_text(source_state, "page_type");
  const char* identity = nullptr;
  if (type == "profile") {
    identity = "profile_username";
  } else if (type == "search") {
    identity = "search_query";
  } else {
    return false;
  }
  if (kit::optional_text(current_state, "page_type") != type) return false;
  const auto source = kit::optional_text(source_state, identity);
  const auto current = kit::optional_text(current_state, identity);
  return source && current && !source->empty() && *source == *current;
}

bool post_anchors_overlap(const Json& source_state, const Json& current_state) {
  const auto ids = [](const Json& state) -> const Json* {
    const Json* list = kit::member(state, "post_ids");
    return list != nullptr && list->is_array() ? list : nullptr;
  };
  const Json* source = ids(source_state);
  const Json* current = ids(current_state);
  if (source == nullptr || current == nullptr) return false;
  for (const Json& id : *source) {
    if (!id.is_string()) continue;
    if (std::find(current->begin(), current->end(), id) != current->end()) return true;
  }
  return false;
}

Json restore_originating_list(const cdp::PageSession& page, const std::string& source_url, const Json& source_state,
                              double wait_seconds, std::stop_token stop) {
  const double phase_seconds = std::clamp(wait_seconds, 1.0, 15.0);
  std::string url = url_or_empty(page, stop);
  Json state = surface_state(page, stop);
  bool back_done = false;
  Json back_error = nullptr;
  Json probe_error = nullptr;
  const auto unrestored = [&](std::string_view strategy, bool with_errors) {
    Json record = {{"ok", false}, {"strategy", strategy}, {"source_url", source_url}, {"url", url}, {"state", state}};
    if (with_errors) {
      record["back_error"] = back_error;
      record["probe_error"] = probe_error;
    }
    record["reason"] = "originating_list_not_restored";
    return record;
  };

  if (!is_source_surface(source_url, source_state, url, state)) {
    // Only a post, or a gate at another address, is left by a history step;
    // any other page is not the deep read's to leave.
    const bool allowed =
        kit::optional_text(state, "page_type") == "post" || (blocked_reason(state).has_value() && url != source_url);
    if (!allowed) return unrestored("refused_wrong_surface", false);
    back_done = true;
    try {
      page.evaluate(kHistoryBack, stop);
    } catch (const Error& error) {
      back_error = error.what();
    }
    const Deadline deadline = deadline_in_seconds(phase_seconds);
    while (!deadline.expired()) {
      deep_pause(kRestorePoll, stop);
      url = url_or_empty(page, stop);
      try {
        state = surface_state(page, stop);
      } catch (const Error& error) {
        probe_error = error.what();
        continue;
      }
      if (is_source_surface(source_url, source_state, url, state)) break;
    }
    if (!is_source_surface(source_url, source_state, url, state)) return unrestored("history_back_failed", true);
  }

  // Scroll back to the source offset and prove the list by its anchors.
  const std::int64_t target = scroll_y_of(source_state);
  const Deadline deadline = deadline_in_seconds(phase_seconds);
  Json probe;
  std::string probe_url;
  bool scroll_restored = false;
  bool anchor_restored = false;
  std::int64_t probe_y = 0;
  for (;;) {
    // At the target offset the probes follow each other without a pause.
    if (stop.stop_requested()) throw Cancelled("X deep read cancelled");
    const std::int64_t y = scroll_y_of(state);
    if (y != target) {
      // Both are non-negative, so the distance cannot overflow.
      page.scroll_by(target - y, stop);
      deep_pause(kRestorePoll, stop);
    }
    probe_url = url_or_empty(page, stop);
    probe = surface_state(page, stop);
    probe_y = scroll_y_of(probe);
    scroll_restored = std::llabs(probe_y - target) < 9;
    anchor_restored = post_anchors_overlap(source_state, probe);
    if ((scroll_restored && anchor_restored) || deadline.expired()) break;
    state = probe;
  }
  const bool ok = scroll_restored && anchor_restored && is_source_surface(source_url, source_state, probe_url, probe);
  std::string strategy = "scroll_restore";
  if (back_done) strategy = back_error.is_null() ? "history_back" : "history_back_after_context_change";
  return {{"ok", ok},
          {"strategy", strategy},
          {"source_url", source_url},
          {"url", probe_url},
          {"expected_scroll_y", target},
          {"scroll_y", probe_y},
          {"scroll_restored", scroll_restored},
          {"anchor_restored", anchor_restored},
          {"state", probe},
          {"back_error", back_error},
          {"probe_error", probe_error},
          {"reason", ok ? Json(nullptr) : Json("originating_list_not_restored")}};
}

}  // namespace norva::sites::x
