#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cdp/page_session.h"
#include "sites/instagram/hosts.h"
#include "sites/instagram/urls.h"

// The Instagram sign-in check a task run that names Instagram makes before
// the agent starts, and the instructions it gives the agent for each outcome
// (the site's task section).
namespace norva::sites::instagram {

// The "## Instagram sign-in" section for a state: "remote", "out", "in", or
// anything else (not readable yet).
std::string instagram_login_instructions(std::string_view state);

// The pieces of the check, replaceable in tests.
struct InstagramProbe {
  std::function<std::string()> page_url;                      // throws on failure
  std::function<void(std::string_view url)> navigate;         // 60 s; throws on failure
  std::function<std::string()> login_state;                   // settled over 8 s; throws on failure
};

// The sign-in state a run starts with: "remote" on a hosted browser where the
// user cannot sign in; otherwise the state read on Instagram (navigating
// there when the page is elsewhere, and once more when a signed-out reading
// was not taken on a sign-in page). A failure is written to standard error
// and gives "unknown".
std::string check_instagram_login(bool hosted_without_login, const InstagramProbe& probe);
// The probe of the run's page; its readings are the Instagram module's
// settled sign-in reader, the one the login wait uses too.
InstagramProbe page_instagram_probe(const cdp::PageSession& page, std::stop_token stop);

// The task section of a run's page: the check (hosted without an interactive
// sign-in: "remote") and its instructions.
std::string instagram_task_section(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop);

}  // namespace norva::sites::instagram
