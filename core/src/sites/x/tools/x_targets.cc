#include "sites/x/tools/x_targets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

// The hover card must show within this many seconds of the pointer resting
// on the name; the Followers link and tab get as long to appear.
constexpr double kHoverCardSeconds = 8;
constexpr double kFollowersTabSeconds = 8;

Deadline deadline_in(double seconds) {
  if (!(seconds > 0)) return Deadline::in(std::chrono::nanoseconds(0));
  return Deadline::in(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

void pause(std::stop_token stop) {
  kit::pause(poll_timing().interval, std::move(stop), "X target wait cancelled");
}

bool status_is_one_of(const Json& result, std::initializer_list<std::string_view> words) {
  const std::string* status = kit::find_text(result, "status");
  return status != nullptr && std::find(words.begin(), words.end(), *status) != words.end();
}

}  // namespace

bool click_x_home_link(const cdp::PageSession& page, std::stop_token stop) {
  const Json target = x_call(page, "homeLinkTarget", std::nullopt, stop);
  const auto point = x_owned_hit_point(target);
  if (!point) return false;
  page.click_at(point->first, point->second, std::move(stop));
  return true;
}

XNavClick click_x_nav_link(const cdp::PageSession& page, std::string_view name, std::stop_token stop) {
  const Json target = x_call(page, "navLinkTarget", Json{{"name", name}}, stop);
  XNavClick outcome;
  if (auto username = kit::optional_text(target, "username")) outcome.username = std::move(*username);
  const auto point = x_owned_hit_point(target);
  if (!point) return outcome;
  page.click_at(point->first, point->second, std::move(stop));
  outcome.clicked = true;
  return outcome;
}

Json find_x_target_scrolling(const cdp::PageSession& page, std::string_view tool, const std::optional<Json>& args,
                             double seconds, std::stop_token stop) {
  const Deadline deadline = deadline_in(seconds);
  for (;;) {
    Json last = x_call(page, tool, args, stop);
    if (kit::flag(last, "ok")) return last;
    const bool missing = status_is_one_of(
        last, {"reply_button_not_visible", "name_not_visible", "post_not_found", "name_not_found"});
    if (!missing || deadline.expired()) return last;
    try {
      x_call(page, "scrollResults", Json::object(), stop);
    } catch (const Error&) {
      // A scroll that fails leaves the timeline where it is; the next look
      // decides.
    }
    pause(stop);
  }
}

Json hover_x_stream_name(const cdp::PageSession& page, std::string_view username, double seconds,
                         std::stop_token stop) {
  const Json args = {{"username", username}};
  Json target = find_x_target_scrolling(page, "streamNameTarget", args, seconds, stop);
  if (!kit::flag(target, "ok")) return target;
  const auto point = x_owned_hit_point(target);
  if (!point) {
    return set_result_reason(Json{{"username", username}, {"target", std::move(target)}}, "name_obscured");
  }
  page.move_mouse(point->first, point->second, stop);
  Json card = run_checked_browser_tool(page, kXSiteId, "hoverCardState", args, kHoverCardSeconds, std::move(stop));
  if (card.is_object()) card["moved"] = true;
  return card;
}

Json dismiss_x_hover_card(const cdp::PageSession& page, std::stop_token stop) {
  Json target = x_call(page, "hoverDismissTarget", std::nullopt, stop);
  const auto point = x_owned_hit_point(target);
  if (!point) return target;
  page.move_mouse(point->first, point->second, stop);
  return x_call(page, "hoverCardPresence", std::nullopt, std::move(stop));
}

Json wait_x_owned_target(const cdp::PageSession& page, std::string_view tool, double seconds, std::stop_token stop) {
  const double limit = std::clamp(std::isnan(seconds) ? 1.0 : seconds, 1.0, 12.0);
  const Deadline deadline = deadline_in(limit);
  for (;;) {
    Json last = x_call(page, tool, std::nullopt, stop);
    if (x_owned_hit_point(last) || blocked_reason(last)) return last;
    pause(stop);
    if (deadline.expired()) return last;
  }
}

std::optional<Json> open_x_followers_tab(const cdp::PageSession& page, double seconds, std::stop_token stop) {
  const Json tab = wait_x_owned_target(page, "followersTabTarget", kFollowersTabSeconds, stop);
  if (kit::flag(tab, "selected")) {
    return run_checked_browser_tool(page, kXSiteId, "followersState", std::nullopt, seconds, std::move(stop));
  }
  const auto point = x_owned_hit_point(tab);
  if (!point) return std::nullopt;
  page.click_at(point->first, point->second, stop);
  Json state = run_checked_browser_tool(page, kXSiteId, "followersState", std::nullopt, seconds, std::move(stop));
  if (kit::flag(state, "ok") || blocked_reason(state)) return state;
  return std::nullopt;
}

Json wait_x_notifications_state(const cdp::PageSession& page, std::string_view tab, double seconds,
                                std::stop_token stop) {
  const Deadline deadline = deadline_in(seconds);
  const Json args = {{"tab", tab}};
  Json last = {{"ok", false}, {"status", "waiting"}};
  while (!deadline.expired()) {
    last = x_call(page, "notificationsState", args, stop);
    if (kit::flag(last, "ok") || blocked_reason(last)) return last;
    pause(stop);
  }
  return last;
}

namespace {

// Clicks the close control a target offers; nothing else, and never fails.
void close_by(const cdp::PageSession& page, std::string_view tool, std::stop_token stop) {
  Json target;
  try {
    target = x_call(page, tool, std::nullopt, stop);
  } catch (const Error&) {
    return;
  }
  const auto point = x_owned_hit_point(target);
  if (!point) return;
  try {
    page.click_at(point->first, point->second, std::move(stop));
  } catch (const Error&) {
    // The overlay stays; the caller reports what it found.
  }
}

}  // namespace

void close_x_post_composer(const cdp::PageSession& page, std::stop_token stop) {
  close_by(page, "postCloseTarget", std::move(stop));
}

void close_x_reply_overlay(const cdp::PageSession& page, std::stop_token stop) {
  close_by(page, "overlayCloseTarget", std::move(stop));
}

}  // namespace norva::sites::x
