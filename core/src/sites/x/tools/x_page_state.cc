// page_state and wait_for_x_login: where the run's tab stands on X, and the
// wait that lets the person at the browser sign in.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/login_wait.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr auto kLoginPollInterval = std::chrono::seconds(2);
// After the registry closed the change channel, a short pause keeps the next
// polls from spinning on a channel that no longer waits.
constexpr auto kClosedChannelPause = std::chrono::milliseconds(100);

std::string x_home_address() { return fmt::format("{}/home", kXOrigin); }

class PageStateTool : public agent::AgentTool {
 public:
  explicit PageStateTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "page_state"; }
  std::string description() const override {
    return "Open or reuse X and return route, login, challenge, rate-limit, and hydration state.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const double wait = x_wait_seconds(input);
    ensure_site_page(*page_, kXHost, x_home_address(), stop);
    run_checked_browser_tool(*page_, kXSiteId, "pageState", std::nullopt, wait, stop);
    const Json state = run_paginated_browser_tool(page_, context, kXSiteId, "pageState", std::nullopt, false);
    return agent::tool_result_json(state);
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class WaitForXLoginTool : public agent::AgentTool {
 public:
  explicit WaitForXLoginTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "wait_for_x_login"; }
  std::string description() const override {
    return "After an X tool reports login_required, keep the current X tab open and wait for the user to sign in. "
           "Returns logged_in true only after the live page exposes the signed-in account control; then retry the "
           "original read-only tool.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"timeout_seconds",
               {{"type", "integer"}, {"description", "Seconds to wait before returning (default 180, max 600)."}}}}}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    if (page_->is_hosted_browser() && !remote_login_interactive()) {
      return agent::tool_result_json({{"logged_in", false},
                                      {"remote_browser", true},
                                      {"message", "Hosted X login is unavailable in this browser session."}});
    }
    ensure_site_page(*page_, kXHost, x_home_address(), stop);
    const std::int64_t timeout = x_timeout_seconds(input);
    const Deadline deadline = Deadline::in(std::chrono::seconds(timeout));
    // Held until the call ends, however it ends: leaving the registry is the
    // registration's destructor.
    LoginWaitRegistration registration = login_wait_lock(context.login_wait_key(), "x", context.call_id());
    for (;;) {
      if (signed_in(stop)) {
        registration.ended(LoginWaitEnd::SignedIn);
        return agent::tool_result_json(
            {{"logged_in", true}, {"message", "X login detected. Re-run the original tool and continue."}});
      }
      if (deadline.expired()) {
        registration.ended(LoginWaitEnd::TimedOut);
        return agent::tool_result_json(
            {{"logged_in", false},
             {"timed_out", true},
             {"message", fmt::format("X login was not detected within {}s. Ask the user to sign in in the connected "
                                     "browser, then call wait_for_x_login again.",
                                     timeout)}});
      }
      switch (registration.pause(Deadline::in(kLoginPollInterval), stop)) {
        case LoginWaitRaceOutcome::Changed:
        case LoginWaitRaceOutcome::DeadlineReached:
          break;
        case LoginWaitRaceOutcome::Closed:
          kit::pause(kClosedChannelPause, stop, "X login wait cancelled");
          break;
        case LoginWaitRaceOutcome::Stopped:
          throw Cancelled("X login wait cancelled");
      }
    }
  }

 private:
  // One poll. A failed poll on a live connection (a script error while the
  // sign-in flow navigates) counts as not signed in yet; once the browser is
  // gone it ends the wait with its error.
  bool signed_in(std::stop_token stop) const {
    Json state;
    try {
      state = call_site_browser_tool(*page_, kXSiteId, "pageState", std::nullopt, std::move(stop));
    } catch (const Error&) {
      if (page_->is_disconnected()) throw;
      return false;
    }
    return kit::flag(state, "authenticated") && !kit::flag(state, "login_required");
  }

  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_page_state_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<PageStateTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_wait_for_x_login_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<WaitForXLoginTool>(std::move(page));
}

}  // namespace norva::sites::x
