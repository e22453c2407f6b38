#include "sites/instagram/tools/task_login.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "sites/instagram/tools/login.h"
#include "sites/login_wait.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::instagram {

namespace {

constexpr auto kLoginReadingBudget = std::chrono::seconds(8);
constexpr auto kNavigate = std::chrono::seconds(60);

}  // namespace

std::string instagram_login_instructions(std::string_view state) {
  std::string_view body;
  if (state == "remote") {
    body =
        "This session uses norva's hosted browser. If Instagram is signed out, tell the user hosted Instagram is "
        "temporarily unavailable and to try again later. Do not ask them to type an Instagram password, and do not "
        "call `wait_for_instagram_login`.";
  } else if (state == "out") {
    body =
        "Instagram is signed out in the connected Chrome, and the login page is open. Tell the user, in their "
        "language, to sign in to Instagram in that Chrome window. Then call `wait_for_instagram_login`. Continue the "
        "Instagram part of the task only after it returns `logged_in: true`. Do not treat the login page as an empty "
        "result.";
  } else if (state == "in") {
    body =
        "A fresh check just now shows Instagram is already signed in. Ignore any earlier message in this "
        "conversation that said Instagram was signed out or that the user still needs to log in. Do not mention "
        "login, do not ask the user to sign in, and do not call `wait_for_instagram_login`. Continue the task "
        "immediately.";
  } else {
    body =
        "Instagram login was not readable yet. After opening Instagram, run the `loginState` browser tool. If "
        "`login` is `out`, tell the user to sign in in the connected Chrome and call `wait_for_instagram_login`. If "
        "`login` is `in`, continue without asking them to sign in.";
  }
  return "\n\n## Instagram sign-in\n" + std::string(body) + "\n";
}

std::string check_instagram_login(bool hosted_without_login, const InstagramProbe& probe) {
  if (hosted_without_login) return "remote";
  const auto current_url = [&] {
    try {
      return probe.page_url();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  try {
    if (!url_host_matches(current_url(), kInstagramDomain)) probe.navigate(kInstagramHomeUrl);
    std::string state = probe.login_state();
    if (state == "out" && !is_instagram_login_url(current_url())) {
      probe.navigate(kInstagramHomeUrl);
      state = probe.login_state();
    }
    return state;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "instagram login probe failed: %s\n", e.what());
    return "unknown";
  }
}

InstagramProbe page_instagram_probe(const cdp::PageSession& page, std::stop_token stop) {
  InstagramProbe probe;
  probe.page_url = [&page, stop] { return site_page_url(page, stop); };
  probe.navigate = [&page, stop](std::string_view url) { page.navigate(url, kNavigate, stop); };
  probe.login_state = [&page, stop] {
    return read_instagram_login_state(page, kLoginReadingBudget, stop);
  };
  return probe;
}

std::string instagram_task_section(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop) {
  const bool hosted_without_login = page->is_hosted_browser() && !remote_login_interactive();
  return instagram_login_instructions(check_instagram_login(hosted_without_login, page_instagram_probe(*page, stop)));
}

}  // namespace norva::sites::instagram
