#pragma once

#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Waiting for a usable Douyin page, and for the person at the browser to sign
// in to Douyin.
namespace norva::sites::dy {

// Reads `pageState` about once a second until the page is blocked (challenge,
// then login) or says it is no longer blank, for at most `wait_seconds`
// (clamped to 0.5..330; not finite: 330). At the deadline it answers the last
// state it saw: a real page state still blank, the synthetic
// {"ok": false, "blank_or_throttled": true, "reason": "waiting_for_douyin"}
// when nothing was read, or the last failed read as "detect_state_failed"
// with its error and the tab's URL. A failed read ends the wait with its
// error only once the tab's connection is gone.
nlohmann::json read_douyin_page_state(const cdp::PageSession& page, double wait_seconds, std::stop_token stop);

inline constexpr std::string_view kDouyinLoginDetected = "Douyin login detected. Re-run the original tool and continue.";
inline constexpr std::string_view kDouyinLoginTimedOut =
    "Douyin login was not detected within ten minutes. Fail the task.";
inline constexpr std::string_view kDouyinHostedLogin =
    "The hosted Douyin session cannot be signed in by the local user.";

// The login wait: on a hosted browser (unless remote login is interactive)
// answers at once without touching the page; otherwise makes sure the tab is
// on Douyin, joins the login-wait registry under `login_wait_key` for the
// model's call `call_id` and reads the page every login poll until
// `signed_in` is true or the fixed ten minutes are over. Answers {logged_in, message} (plus `remote_browser`, or
// `timed_out` and `reason` "login_timeout").
nlohmann::json wait_for_douyin_login(const cdp::PageSession& page, std::string_view login_wait_key,
                                     std::string_view call_id, std::stop_token stop);

}  // namespace norva::sites::dy
