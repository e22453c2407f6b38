#include "sites/linkedin/tools/login.h"


#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/login_wait.h"
#include "sites/site_browser_tool.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

// Signed in: the page shows the member's navigation shell and is not a
// sign-in, sign-up or authentication-wall route.
bool signed_in(const json& state) {
  return kit::flag(state, "authenticated") && !kit::flag(state, "login_required");
}

json login_wait_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                     const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  // Nobody sits at a hosted browser to sign in; say so instead of waiting.
  if (page->is_hosted_browser() && !remote_login_interactive()) {
    return {{"logged_in", false},
            {"remote_browser", true},
            {"message", "Hosted LinkedIn login is unavailable in this browser session."}};
  }
  ensure_site_page(*page, kLinkedInDomain, kLinkedInHomeUrl, stop);
  const std::int64_t timeout_seconds = linkedin_login_timeout_seconds(input);
  const Deadline deadline = Deadline::in(std::chrono::seconds(timeout_seconds));
  const LinkedInLoginWaitTiming& timing = linkedin_login_wait_timing();
  // Held until the call ends, whichever way it ends.
  LoginWaitRegistration registration = login_wait_lock(context.login_wait_key(), "linkedin", context.call_id());
  for (;;) {
    json state;
    try {
      state = call_site_browser_tool(*page, kLinkedInSiteId, "pageState", std::nullopt, stop);
    } catch (const Error&) {
      // A page between loads fails to answer; only a lost browser ends the wait.
      if (page->is_disconnected()) throw;
    }
    if (signed_in(state)) {
      registration.ended(LoginWaitEnd::SignedIn);
      return {{"logged_in", true}, {"message", "LinkedIn login detected. Re-run the original tool and continue."}};
    }
    if (deadline.expired()) {
      registration.ended(LoginWaitEnd::TimedOut);
      return {{"logged_in", false},
              {"timed_out", true},
              {"message", fmt::format("LinkedIn login was not detected within {}s. Ask the user to sign in in the "
                                      "connected browser, then call wait_for_linkedin_login again.",
                                      timeout_seconds)}};
    }
    switch (registration.pause(Deadline::in(timing.pause), stop)) {
      case LoginWaitRaceOutcome::Stopped:
        throw Cancelled("LinkedIn login wait stopped");
      case LoginWaitRaceOutcome::Closed:
        kit::pause(timing.closed_grace, stop, "LinkedIn login wait stopped");
        break;
      case LoginWaitRaceOutcome::Changed:
      case LoginWaitRaceOutcome::DeadlineReached:
        break;
    }
  }
}

}  // namespace

LinkedInLoginWaitTiming& linkedin_login_wait_timing() {
  static LinkedInLoginWaitTiming timing;
  return timing;
}

std::int64_t linkedin_login_timeout_seconds(const json& input) {
  return login_wait_timeout_arg(input);
}

std::shared_ptr<agent::AgentTool> new_wait_for_linkedin_login_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "wait_for_linkedin_login",
      "After a LinkedIn tool reports login_required, keep the current tab open and wait for the user to sign in. "
      "Returns logged_in true only after the live page confirms the authenticated navigation shell; do not retry "
      "the original tool before that.",
      json{{"type", "object"},
           {"properties",
            {{"timeout_seconds",
              {{"type", "integer"}, {"description", "Seconds to wait before returning (default 180, max 600)."}}}}}},
      login_wait_body);
}

}  // namespace norva::sites::linkedin
