#include "sites/tiktok/tools/page_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sites/kit/site_page.h"
#include "sites/login_wait.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/page_state.h"
#include "sites/tiktok/page/timing.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::tiktok {
namespace {

const cdp::PageSession& session_of(const std::shared_ptr<cdp::PageSession>& page) {
  if (!page) throw Error("TikTok tool has no page session");
  return *page;
}

}  // namespace

double tiktok_wait_seconds(const nlohmann::json& args) { return kit::wait_seconds(args, 30.0); }

std::int64_t tiktok_login_timeout_seconds(const nlohmann::json& args) {
  return std::clamp<std::int64_t>(kit::integer(args, "timeout_seconds").value_or(180), 10, 600);
}

std::string TikTokPageStateTool::description() const {
  return "Read TikTok URL, route readiness, login gate, CAPTCHA, media, and result-card state.";
}

nlohmann::json TikTokPageStateTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}}};
}

agent::ToolResult TikTokPageStateTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const cdp::PageSession& page = session_of(page_);
  const double wait = tiktok_wait_seconds(input);
  kTikTokPage.ensure(page, kit::MoveToSite::Yes, context.stop_token());
  return agent::tool_result_json(read_tiktok_page_state(page, wait, context.stop_token()));
}

std::string WaitForTikTokLoginTool::description() const {
  return "After a TikTok tool reports login_required, keep the current tab open and wait for the user to sign in. "
         "Returns logged_in true only after the live navigation profile confirms the account session; then retry "
         "the original tool.";
}

nlohmann::json WaitForTikTokLoginTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"timeout_seconds",
             {{"type", "integer"}, {"description", "Seconds to wait before returning (default 180, max 600)."}}}}}};
}

agent::ToolResult WaitForTikTokLoginTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const cdp::PageSession& page = session_of(page_);
  const std::stop_token stop = context.stop_token();
  // Nobody can sign in on a hosted browser's tab unless the session lets the
  // person reach it.
  if (page.is_hosted_browser() && !remote_login_interactive()) {
    return agent::tool_result_json({{"logged_in", false},
                                    {"remote_browser", true},
                                    {"message", "Hosted TikTok login is unavailable in this browser session."}});
  }
  kTikTokPage.ensure(page, kit::MoveToSite::Yes, stop);
  const TikTokTiming& timing = tiktok_timing();
  const std::int64_t timeout = tiktok_login_timeout_seconds(input);
  const Deadline deadline = Deadline::in(timing.login_timeout_second * timeout);
  LoginWaitRegistration registration = login_wait_lock(context.login_wait_key(), "tiktok", context.call_id());
  for (;;) {
    nlohmann::json state;
    try {
      state = kTikTokPage.probe_page_state(page, stop);
    } catch (const Error&) {
      // A tab the user took elsewhere, or one between documents, is read
      // again later; a lost connection will not come back.
      if (page.is_disconnected()) throw;
    }
    if (kit::flag(state, "authenticated") && !kit::flag(state, "login_required")) {
      registration.ended(LoginWaitEnd::SignedIn);
      return agent::tool_result_json(
          {{"logged_in", true}, {"message", "TikTok login detected. Re-run the original tool and continue."}});
    }
    if (deadline.expired()) {
      registration.ended(LoginWaitEnd::TimedOut);
      return agent::tool_result_json(
          {{"logged_in", false},
           {"timed_out", true},
           {"message", fmt::format("TikTok login was not detected within {}s. Ask the user to sign in in the "
                                   "connected browser, then call wait_for_tiktok_login again.",
                                   timeout)}});
    }
    switch (registration.pause(Deadline::in(timing.login_poll), stop)) {
      case LoginWaitRaceOutcome::Changed:
      case LoginWaitRaceOutcome::DeadlineReached:
        break;
      case LoginWaitRaceOutcome::Closed:
        kit::pause(timing.login_closed_pause, stop, "waiting for the TikTok login cancelled");
        break;
      case LoginWaitRaceOutcome::Stopped:
        throw Cancelled("waiting for the TikTok login cancelled");
    }
  }
}

std::shared_ptr<agent::AgentTool> new_wait_for_tiktok_login_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<WaitForTikTokLoginTool>(std::move(page));
}

}  // namespace norva::sites::tiktok
