#include "sites/dy/page/page_state.h"

#include <algorithm>
#include <cmath>

#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/timing.h"
#include "sites/login_wait.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::dy {
namespace {

// A page that has said it is not blank: the key present and false.
bool said_not_blank(const nlohmann::json& state) { return kit::boolean(state, "blank_or_throttled") == false; }

}  // namespace

nlohmann::json read_douyin_page_state(const cdp::PageSession& page, double wait_seconds, std::stop_token stop) {
  const double seconds = std::isfinite(wait_seconds) ? std::clamp(wait_seconds, 0.5, 330.0) : 330.0;
  const Deadline deadline =
      Deadline::in(std::chrono::duration<double>(seconds)).capped_by(cdp::command_deadline_cap());
  nlohmann::json last = {{"ok", false}, {"blank_or_throttled", true}, {"reason", "waiting_for_douyin"}};
  // No page command outlives the wait by more than the grace.
  const cdp::CommandDeadlineScope cap(cdp::wait_command_cap(deadline));
  while (!deadline.expired()) {
    try {
      last = kDouyinPage.probe_page_state(page, stop);
      if (kit::flag(last, "challenge_required") || kit::flag(last, "login_required") || said_not_blank(last)) {
        return last;
      }
    } catch (const Error& e) {
      if (page.is_disconnected()) throw;
      last = {{"ok", false},
              {"blank_or_throttled", true},
              {"reason", "detect_state_failed"},
              {"error", e.what()},
              {"url", kDouyinPage.url_or_empty(page, stop)}};
    }
    kit::pause(dy_timing().page_state_poll, stop, "Douyin page state wait cancelled");
  }
  return last;
}

nlohmann::json wait_for_douyin_login(const cdp::PageSession& page, std::string_view login_wait_key,
                                     std::string_view call_id, std::stop_token stop) {
  if (page.is_hosted_browser() && !remote_login_interactive()) {
    return {{"logged_in", false}, {"remote_browser", true}, {"message", kDouyinHostedLogin}};
  }
  kDouyinPage.ensure(page, kit::MoveToSite::Yes, stop);
  const DyTiming& timing = dy_timing();
  const Deadline deadline = Deadline::in(timing.login_wait);
  LoginWaitRegistration registration = login_wait_lock(login_wait_key, "dy", call_id);
  for (;;) {
    nlohmann::json state;
    try {
      state = kDouyinPage.probe_page_state(page, stop);
    } catch (const Error& e) {
      if (page.is_disconnected()) throw;
      // A tab the user moved off Douyin, or one in the middle of a load:
      // read again at the next poll.
      state = {{"ok", false}, {"reason", "login_state_unavailable"}, {"error", e.what()}};
    }
    if (kit::flag(state, "signed_in")) {
      registration.ended(LoginWaitEnd::SignedIn);
      return {{"logged_in", true}, {"message", kDouyinLoginDetected}};
    }
    if (deadline.expired()) {
      registration.ended(LoginWaitEnd::TimedOut);
      return {{"logged_in", false}, {"timed_out", true}, {"reason", "login_timeout"}, {"message", kDouyinLoginTimedOut}};
    }
    switch (registration.pause(Deadline::in(timing.login_poll), stop)) {
      case LoginWaitRaceOutcome::Changed:
      case LoginWaitRaceOutcome::DeadlineReached:
        break;
      case LoginWaitRaceOutcome::Closed:
        kit::pause(timing.login_closed_pause, stop, "Douyin login wait cancelled");
        break;
      case LoginWaitRaceOutcome::Stopped:
        throw Cancelled("Douyin login wait cancelled");
    }
  }
}

}  // namespace norva::sites::dy
