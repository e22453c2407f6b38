#include "sites/instagram/tools/login.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "sites/instagram/hosts.h"
#include "sites/instagram/urls.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/login_wait.h"
#include "sites/site_browser_tool.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/held_since.h"
#include "util/sync.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr auto kReadingInterval = std::chrono::milliseconds(400);
// A signed-out reading counts only once it has held this long: a page that
// is still hydrating can show the sign-in form for a moment.
constexpr auto kOutHold = std::chrono::seconds(6);

json login_wait_result(bool logged_in, std::string_view message) {
  return {{"logged_in", logged_in}, {"message", message}};
}

}  // namespace

std::string instagram_login_text(const json& reading) {
  return kit::optional_text(reading, "login").value_or("unknown");
}

LoginClock steady_login_clock(std::stop_token stop) {
  return LoginClock{
      [] { return std::chrono::steady_clock::now(); },
      [stop](std::chrono::milliseconds interval) {
        kit::pause(interval, stop, "Instagram login reading stopped");
      },
  };
}

std::string settle_login_readings(const std::function<std::string()>& read_login, std::chrono::milliseconds budget,
                                  const LoginClock& clock) {
  if (budget <= std::chrono::milliseconds::zero()) budget = std::chrono::seconds(1);
  const auto deadline = clock.now() + budget;
  HeldSince signed_out;
  for (;;) {
    const std::string state = read_login();
    const auto now = clock.now();
    if (state == "in") return state;
    if (state == "out") {
      if (signed_out.hold(now) >= kOutHold) return state;
    } else {
      signed_out.reset();
    }
    if (now >= deadline) return state == "out" ? "unknown" : state;
    clock.sleep(kReadingInterval);
  }
}

std::string read_instagram_login_state(const cdp::PageSession& page, std::chrono::milliseconds budget,
                                       std::stop_token stop) {
  const auto read = [&page, &stop] {
    return instagram_login_text(call_site_browser_tool(page, kInstagramSiteId, "loginState", std::nullopt, stop));
  };
  return settle_login_readings(read, budget, steady_login_clock(stop));
}

InstagramLoginWaitTiming& instagram_login_wait_timing() {
  static InstagramLoginWaitTiming timing;
  return timing;
}

std::int64_t login_wait_timeout_seconds(const json& input) {
  return login_wait_timeout_arg(input);
}

std::string WaitForInstagramLoginTool::description() const {
  return "Call only after loginState has stayed out. If Instagram is already signed in, do not call this and do not "
         "ask the user to log in. When it is called, it opens the Instagram login page and waits until they sign in. "
         "Returns logged_in true when done, or logged_in false on timeout. Do not ask the user to type a password "
         "into a hosted browser.";
}

json WaitForInstagramLoginTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"timeout_seconds",
             {{"type", "integer"}, {"description", "Seconds to wait before returning (default 180, max 600)."}}}}}};
}

agent::ToolResult WaitForInstagramLoginTool::call(json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  // Nobody sits at a hosted browser to sign in; say so instead of waiting.
  if (page_->is_hosted_browser() && !remote_login_interactive()) {
    json refusal = login_wait_result(false,
                                     "Hosted Instagram login is operated by norva. Tell the user hosted Instagram is "
                                     "temporarily unavailable and to try again later.");
    refusal["remote_browser"] = true;
    return agent::tool_result_json(refusal);
  }
  ensure_site_page(*page_, kInstagramDomain, kInstagramHomeUrl, stop);
  const InstagramLoginWaitTiming& timing = instagram_login_wait_timing();
  if (read_instagram_login_state(*page_, timing.reading, stop) == "in") {
    return agent::tool_result_json(
        login_wait_result(true, "Already logged in to Instagram. Continue the original task."));
  }

  // The root page shows the sign-in form to a signed-out visitor.
  std::string url;
  try {
    url = site_page_url(*page_, stop);
  } catch (const Error&) {
    // Unreadable: open the sign-in page.
  }
  if (!is_instagram_login_url(url)) navigate_site_page(*page_, kInstagramHomeUrl, stop);

  const std::int64_t timeout_seconds = login_wait_timeout_seconds(input);
  const Deadline deadline = Deadline::in(std::chrono::seconds(timeout_seconds));
  // Held until the call ends, whichever way it ends.
  LoginWaitRegistration registration = login_wait_lock(context.login_wait_key(), "instagram", context.call_id());
  for (;;) {
    if (read_instagram_login_state(*page_, timing.reading, stop) == "in") {
      registration.ended(LoginWaitEnd::SignedIn);
      return agent::tool_result_json(login_wait_result(true, "Instagram login detected. Continue the original task."));
    }
    if (deadline.expired()) {
      registration.ended(LoginWaitEnd::TimedOut);
      json result = login_wait_result(
          false, fmt::format("Still not logged in to Instagram after {}s. Ask the user to sign in on {} in the "
                             "connected Chrome, then call wait_for_instagram_login again.",
                             timeout_seconds, kInstagramDomain));
      result["timed_out"] = true;
      return agent::tool_result_json(result);
    }
    switch (registration.pause(Deadline::in(timing.pause), stop)) {
      case LoginWaitRaceOutcome::Stopped:
        throw Cancelled("Instagram login wait stopped");
      case LoginWaitRaceOutcome::Closed:
        kit::pause(timing.closed_grace, stop, "Instagram login wait stopped");
        break;
      case LoginWaitRaceOutcome::Changed:
      case LoginWaitRaceOutcome::DeadlineReached:
        break;
    }
  }
}

std::shared_ptr<agent::AgentTool> new_wait_for_instagram_login_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<WaitForInstagramLoginTool>(std::move(page));
}

}  // namespace norva::sites::instagram
