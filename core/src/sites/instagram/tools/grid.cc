#include "sites/instagram/tools/grid.h"

#include <algorithm>
#include <chrono>

#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/records.h"
#include "sites/instagram/urls.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFindAttempts = 16;

json grid_call(const cdp::PageSession& page, std::string_view tool, const std::optional<json>& args,
             std::stop_token stop) {
  return call_site_browser_tool(page, kInstagramSiteId, tool, args, stop);
}

void grid_pause(std::chrono::milliseconds interval, std::stop_token stop) {
  kit::pause(interval, stop, "Instagram grid read cancelled");
}

std::string page_url(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return site_page_url(page, stop);
  } catch (const std::exception&) {
    return {};
  }
}

// Looks for the card, scrolling the grid from its top when it is not in view.
std::pair<bool, json> find_card(const cdp::PageSession& page, const json& target, std::stop_token stop) {
  json look = grid_call(page, "postCardTarget", target, stop);
  if (kit::flag(look, "ok")) return {true, look};
  if (kit::status_or(look, "") != "post_card_not_found") return {false, look};
  std::string scroll = "scrollResults";
  if (!kit::flag(grid_call(page, scroll, json{{"to_top", true}}, stop), "ok")) {
    scroll = "scrollPosts";
    if (!kit::flag(grid_call(page, scroll, json{{"to_top", true}}, stop), "ok")) return {false, look};
  }
  grid_pause(350ms, stop);
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    look = grid_call(page, "postCardTarget", target, stop);
    if (kit::flag(look, "ok")) return {true, look};
    if (kit::status_or(look, "") != "post_card_not_found") return {false, look};
    const json step = grid_call(page, scroll, json::object(), stop);
    if (!kit::flag(step, "ok")) return {false, look};
    grid_pause(350ms, stop);
    look = grid_call(page, "postCardTarget", target, stop);
    if (kit::flag(look, "ok")) return {true, look};
    if (kit::status_or(look, "") != "post_card_not_found") return {false, look};
    if (kit::flag(step, "at_end")) return {false, look};
  }
  return {false, look};
}

}  // namespace

std::pair<double, double> post_card_click_point(const json& target, std::string_view shortcode) {
  if (!kit::flag(target, "ok") || !kit::flag(target, "hit_owned")) {
    throw Error("Instagram post card click target is not owned by the expected anchor");
  }
  const std::string canonical = canonical_instagram_post_url(kit::text(target, "source_url"));
  if (kit::text(target, "shortcode") != shortcode || instagram_post_shortcode(canonical) != shortcode) {
    throw Error("Instagram post card identity changed before click");
  }
  if (!target.contains("x") || !target["x"].is_number()) throw Error("Instagram post card target is missing x");
  if (!target.contains("y") || !target["y"].is_number()) throw Error("Instagram post card target is missing y");
  return {target["x"].get<double>(), target["y"].get<double>()};
}

std::optional<std::pair<double, double>> owned_target_point(const json& target, std::string_view shortcode) {
  const auto bound = kit::optional_text(target, "shortcode");
  if (!bound || *bound != shortcode) return std::nullopt;
  return instagram_owned_point(target);
}

json close_post_to_origin(const cdp::PageSession& page, std::string_view shortcode, std::string_view origin_url,
                          const json& origin_state, std::stop_token stop) {
  const auto look = [&](std::string_view strategy) -> std::optional<json> {
    const std::string url = page_url(page, stop);
    const json state = grid_call(page, "pageState", std::nullopt, stop);
    if (!origin_restored(origin_url, origin_state, url, state)) return std::nullopt;
    return json{{"ok", true}, {"strategy", strategy}, {"url", url}, {"state", state}};
  };
  if (auto restored = look("already_restored")) return *restored;
  page.press_key("Escape", stop);
  grid_pause(350ms, stop);
  if (auto restored = look("escape")) return *restored;
  const json control = grid_call(page, "closePostTarget", std::nullopt, stop);
  const auto bound = kit::optional_text(control, "shortcode");
  if (kit::flag(control, "ok") && kit::flag(control, "hit_owned") && bound && *bound == shortcode) {
    if (!control.contains("x") || !control["x"].is_number()) throw Error("Instagram close target is missing x");
    if (!control.contains("y") || !control["y"].is_number()) throw Error("Instagram close target is missing y");
    page.click_at(control["x"].get<double>(), control["y"].get<double>(), stop);
    grid_pause(350ms, stop);
    if (auto restored = look("close_button")) return *restored;
  }
  const json open = grid_call(page, "postOpenState", json{{"shortcode", shortcode}}, stop);
  return {{"ok", false},
          {"strategy", "close_failed"},
          {"source_url", origin_url},
          {"url", page_url(page, stop)},
          {"state", open},
          {"reason", "originating_list_not_restored"}};
}

json deep_read_grid_post(const std::shared_ptr<cdp::PageSession>& session, const agent::ToolContext& context,
                         const std::string& shortcode, std::int64_t comment_limit, double wait_seconds) {
  const cdp::PageSession& page = *session;
  const auto stop = context.stop_token();
  const std::string origin_url = page_url(page, stop);
  const json origin_state = grid_call(page, "pageState", std::nullopt, stop);
  const json target = {{"shortcode", shortcode}};
  json result = {{"shortcode", shortcode}, {"navigation_policy", "card_click_only"}, {"source_url", origin_url}};
  const auto with = [&](std::initializer_list<std::pair<const char*, json>> extra) {
    json body = result;
    for (const auto& [key, value] : extra) body[key] = value;
    return body;
  };

  const auto [found, first] = find_card(page, target, stop);
  if (!found) {
    return set_result_reason(with({{"origin_preserved", true}, {"open", first}}),
                             kit::status_or(first, "post_card_not_found"));
  }
  grid_pause(180ms, stop);
  const json second = grid_call(page, "postCardTarget", target, stop);
  if (!kit::flag(second, "ok")) {
    return set_result_reason(
        with({{"origin_preserved", true}, {"initial_target", first}, {"fresh_target", second}}),
        kit::status_or(second, "post_card_changed_before_click"));
  }
  if (kit::optional_text(first, "source_url") != kit::optional_text(second, "source_url")) {
    return set_result_reason(
        with({{"origin_preserved", true}, {"initial_target", first}, {"fresh_target", second}}),
        "post_card_changed_before_click");
  }
  const auto point = post_card_click_point(second, shortcode);

  const auto close = [&]() -> json {
    try {
      return close_post_to_origin(page, shortcode, origin_url, origin_state, stop);
    } catch (const std::exception& error) {
      return {{"ok", false}, {"error", instagram_error_text(error)}};
    }
  };
  try {
    page.click_at(point.first, point.second, stop);
  } catch (const std::exception& error) {
    const json closed = close();
    return set_result_reason(with({{"error", instagram_error_text(error)}, {"close", closed}}), "post_click_error");
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(std::clamp(wait_seconds, 1.0, 330.0)));
  json open = json::object();
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      open = grid_call(page, "postOpenState", target, stop);
    } catch (const std::exception& error) {
      const json closed = close();
      return set_result_reason(with({{"error", instagram_error_text(error)}, {"close", closed}}),
                               "post_open_state_error");
    }
    const std::string status = kit::status_or(open, "");
    if (kit::flag(open, "ok") || blocked_reason(open) || status == "wrong_post" ||
        status == "full_page_navigation") {
      break;
    }
    grid_pause(250ms, stop);
  }
  if (!kit::flag(open, "ok")) {
    const json closed = close();
    const auto gate = blocked_reason(open);
    return set_result_reason(with({{"open", open}, {"close", closed}}),
                             gate ? std::string(*gate) : kit::status_or(open, "post_click_failed"));
  }

  json detail;
  PaginatedList comments;
  std::optional<std::string> read_error;
  try {
    detail = collect_paginated_browser_tool(session, context, kInstagramSiteId, "postDetail", std::nullopt, false);
    comments = collect_instagram_comment_list(session, context, comment_limit);
  } catch (const std::exception& error) {
    read_error = instagram_error_text(error);
  }
  const json closed = close();
  if (read_error) return set_result_reason(with({{"error", *read_error}, {"close", closed}}), "post_read_failed");
  json read = with({{"ok", kit::flag(detail, "ok") && kit::flag(closed, "ok")},
                    {"open_strategy", "trusted_cdp_card_click"},
                    {"entity", detail},
                    {"comments", std::move(comments.items)},
                    {"close", closed}});
  if (!comments.reason.empty()) read["comments_reason"] = comments.reason;  // fewer comments than asked for
  return read;
}

}  // namespace norva::sites::instagram
