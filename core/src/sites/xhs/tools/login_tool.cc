#include "sites/xhs/tools/login_tool.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/tool_result.h"
#include "sites/login_wait.h"
#include "sites/xhs/page.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

// One sign-in reading. A failed reading (a page between loads, a tab off the
// site) only means "not signed in yet"; a stopped call still ends.
bool login_tool_signed_in(const XhsPageContext& page, std::stop_token stop) {
  try {
    return xhs_login_state_raw(page, std::move(stop));
  } catch (const Error&) {
    return false;
  }
}

[[noreturn]] void login_wait_stopped() { throw Cancelled("wait_for_login cancelled"); }

}  // namespace

agent::ToolResult WaitForLoginTool::call(json input, const agent::ToolContext& context) {
  if (!page_) throw Error("wait_for_login needs the run's browser page");
  const std::stop_token stop = context.stop_token();
  XhsPageContext page;
  page.page = page_;

  if (login_tool_signed_in(page, stop)) {
    return agent::tool_result_json(
        json{{"logged_in", true}, {"message", "Already logged in. Re-run the original tool."}});
  }
  // Nobody can sign in at a hosted browser outside the interactive mode:
  // waiting would only burn the time limit.
  if (page_->is_hosted_browser() && !remote_login_interactive()) {
    return agent::tool_result_json(
        json{{"logged_in", false},
             {"remote_browser", true},
             {"message",
              "the hosted browser's shared login is unavailable — a norva-side issue, not something the user can "
              "fix. Tell the user remote browsing is temporarily unavailable and to try again later; do NOT ask "
              "them to scan a QR and do NOT call wait_for_login."}});
  }
  ensure_xhs_page(page, true, stop);

  const XhsTiming& timing = xhs_timing();
  const std::int64_t timeout = login_wait_timeout_arg(input);
  const Deadline deadline = Deadline::in(timing.login_wait_second * timeout);
  // Held until the call ends, however it ends: the destructor leaves.
  LoginWaitRegistration registration = login_wait_lock(context.login_wait_key(), "xhs", context.call_id());
  for (;;) {
    if (login_tool_signed_in(page, stop)) {
      registration.ended(LoginWaitEnd::SignedIn);
      return agent::tool_result_json(
          json{{"logged_in", true}, {"message", "Login detected. Re-run the original tool to continue."}});
    }
    if (deadline.expired()) {
      registration.ended(LoginWaitEnd::TimedOut);
      return agent::tool_result_json(
          json{{"logged_in", false},
               {"timed_out", true},
               {"message", fmt::format("Still not logged in after {}s. Ask the user to scan the QR / sign in on {} "
                                       "in the browser, then call wait_for_login again.",
                                       timeout, kXhsDomain)}});
    }
    switch (registration.pause(Deadline::in(timing.login_wait_pause), stop)) {
      case LoginWaitRaceOutcome::Changed:
      case LoginWaitRaceOutcome::DeadlineReached:
        break;
      case LoginWaitRaceOutcome::Closed:
        if (!sleep_for(timing.login_wait_closed_pause, stop)) login_wait_stopped();
        break;
      case LoginWaitRaceOutcome::Stopped:
        login_wait_stopped();
    }
  }
}

void bind_xhs_login_tool() {
  bind_xhs_tool_slot("wait_for_login", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<WaitForLoginTool>(state);
  });
}

}  // namespace norva::sites::xhs
