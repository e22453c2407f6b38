#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The small host-side sequences the X tools share: ask a target script of
// the X package for a point the control owns, click or hover there with the
// session's trusted input, or call a target or state script until it is
// ready. Each throws the error of a failing script call, click or pointer
// move unless it says otherwise.
namespace norva::sites::x {

// One click on the sidebar Home link; false when the link offers no owned
// point (nothing is clicked then).
bool click_x_home_link(const cdp::PageSession& page, std::stop_token stop);

// One click on a sidebar link ("notifications", "profile" or "home") and the
// `username` its target reported ("" when none).
struct XNavClick {
  bool clicked = false;
  std::string username;
};
XNavClick click_x_nav_link(const cdp::PageSession& page, std::string_view name, std::stop_token stop);

// Calls the target until it is ok; while it reports the name, post or reply
// button as not found or not in view, scrolls one step and asks again, up to
// `seconds`. Any other answer ends the search. The last answer.
nlohmann::json find_x_target_scrolling(const cdp::PageSession& page, std::string_view tool,
                                       const std::optional<nlohmann::json>& args, double seconds,
                                       std::stop_token stop);

// Finds the name in the timeline, rests the pointer on it and waits up to 8
// seconds for its hover card; the card state then carries `moved` true.
nlohmann::json hover_x_stream_name(const cdp::PageSession& page, std::string_view username, double seconds,
                                   std::stop_token stop);

// Moves the pointer onto the Home link, away from every name, and reports at
// once whether a hover card is still open (`ok` true: none is).
nlohmann::json dismiss_x_hover_card(const cdp::PageSession& page, std::stop_token stop);

// Calls the target (no arguments) until it offers an owned point or shows a
// gate, for `seconds` clamped to 1..12. The last answer.
nlohmann::json wait_x_owned_target(const cdp::PageSession& page, std::string_view tool, double seconds,
                                   std::stop_token stop);

// Opens the Followers tab of a Verified Followers page (clicking it unless it
// is selected) and waits `seconds` for the followers state. Nothing when the
// tab offers no point, or the clicked tab does not give a ready or gated list.
std::optional<nlohmann::json> open_x_followers_tab(const cdp::PageSession& page, double seconds,
                                                   std::stop_token stop);

// Polls the notifications state of `tab` until it is ok or gated, for
// `seconds`; the last state unchanged ({"ok": false, "status": "waiting"}
// when no call was made).
nlohmann::json wait_x_notifications_state(const cdp::PageSession& page, std::string_view tab, double seconds,
                                          std::stop_token stop);

// Best effort, never fails: click the post composer's or the reply overlay's
// close control when it offers an owned point.
void close_x_post_composer(const cdp::PageSession& page, std::stop_token stop);
void close_x_reply_overlay(const cdp::PageSession& page, std::stop_token stop);

}  // namespace norva::sites::x
