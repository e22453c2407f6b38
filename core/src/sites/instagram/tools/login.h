#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// Whether the Instagram tab is signed in, read until the answer has settled,
// and the login wait that hands a signed-out tab to the person at the browser.
// The task runner's sign-in check and the wait read through the same reader.
namespace norva::sites::instagram {

// The `login` text of a loginState reading: "in", "out", "unknown" or what a
// newer page script reports; "unknown" when it is missing or not a text.
std::string instagram_login_text(const nlohmann::json& reading);

// Time as the settling loop sees it; tests drive it by hand.
struct LoginClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Pauses for the interval; throws Cancelled when the caller stops the wait.
  std::function<void(std::chrono::milliseconds)> sleep;
};
LoginClock steady_login_clock(std::stop_token stop);

// Takes readings every 400 ms until the budget (at least 1 s) has passed:
// "in" at once; "out" once an unbroken run of "out" has lasted 6 s; at the
// budget the last reading, an "out" that has not lasted that long being
// "unknown". A failing reading ends the call with its error.
std::string settle_login_readings(const std::function<std::string()>& read_login, std::chrono::milliseconds budget,
                                  const LoginClock& clock);

// The settling loop over the Instagram skill's loginState on the page.
std::string read_instagram_login_state(const cdp::PageSession& page, std::chrono::milliseconds budget,
                                       std::stop_token stop);
inline std::string settle_instagram_login_state(const cdp::PageSession& page, std::chrono::milliseconds budget,
                                                std::stop_token stop) {
  return read_instagram_login_state(page, budget, std::move(stop));
}

// The login wait's pauses, in one place so that tests can shorten them.
struct InstagramLoginWaitTiming {
  // The budget of each sign-in reading (the first check and every round).
  std::chrono::milliseconds reading{2000};
  // The pause between two rounds, cut short by a change of the wait's entry.
  std::chrono::milliseconds pause{2000};
  // The extra pause once the entry's channel has closed.
  std::chrono::milliseconds closed_grace{100};
};
InstagramLoginWaitTiming& instagram_login_wait_timing();

// `timeout_seconds` as the wait reads it: a JSON integer within the signed
// 64-bit range, else 180; then held within 10 to 600.
std::int64_t login_wait_timeout_seconds(const nlohmann::json& input);

// wait_for_instagram_login: opens the sign-in page and waits, up to the
// time-out, for the person at the browser to sign in. A hosted browser, where
// nobody can, is refused at once unless the remote login mode is interactive.
class WaitForInstagramLoginTool : public agent::AgentTool {
 public:
  explicit WaitForInstagramLoginTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "wait_for_instagram_login"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

std::shared_ptr<agent::AgentTool> new_wait_for_instagram_login_tool(std::shared_ptr<cdp::PageSession> page);

}  // namespace norva::sites::instagram
