#include "runner/instagram_login.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::runner {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(400);
constexpr auto kOutHold = std::chrono::seconds(6);
constexpr double kNavigateSeconds = 60.0;

}  // namespace

std::string instagram_login_instructions(std::string_view state) {
  std::string body;
  if (state == "remote") {
    body =
        "This session uses the application's hosted browser. If Instagram turns out to be signed out, tell the user "
        "that hosted Instagram is temporarily unavailable and to try again later. Never ask for an Instagram "
        "password and never call `wait_for_instagram_login`.";
  } else if (state == "out") {
    body =
        "Instagram is signed out in the connected Chrome and its login page is open. Tell the user, in their "
        "language, to sign in in that Chrome window, then call `wait_for_instagram_login`, and continue the "
        "Instagram part only after it returns `logged_in: true`. The login page is not an empty result.";
  } else if (state == "in") {
    body =
        "A fresh check shows Instagram signed in; ignore earlier messages that said otherwise. Do not mention login, "
        "do not ask the user to sign in and do not call `wait_for_instagram_login`: continue at once.";
  } else {
    body =
        "The Instagram login could not be read yet. After opening Instagram, run the `loginState` browser tool. If "
        "`login` is `out`, tell the user to sign in in the connected Chrome and call `wait_for_instagram_login`; if "
        "`login` is `in`, continue without asking.";
  }
  return "\n\n## Instagram sign-in\n" + body + "\n";
}

std::string instagram_login_state(const cdp::PageSession& page, std::chrono::milliseconds limit,
                                  std::stop_token stop) {
  if (limit <= std::chrono::milliseconds::zero()) limit = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> out_since;
  std::string state = "unknown";
  for (;;) {
    const nlohmann::json result = sites::call_site_browser_tool(page, "instagram", "loginState", std::nullopt, stop);
    state = result.is_object() && result.contains("login") && result["login"].is_string()
                ? result["login"].get<std::string>()
                : "unknown";
    const auto now = std::chrono::steady_clock::now();
    if (state == "in") return state;
    if (state == "out") {
      if (!out_since) out_since = now;
      if (now - *out_since >= kOutHold) return state;
    } else {
      out_since.reset();
    }
    if (now >= deadline) return state == "out" ? "unknown" : state;
    if (!sleep_for(kPollInterval, stop)) throw Cancelled("instagram login check stopped");
  }
}

std::string check_instagram_login(bool hosted_without_login, const InstagramProbe& probe) {
  if (hosted_without_login) return "remote";
  const auto current_url = [&] {
    try {
      return probe.page_url();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      return std::string();
    }
  };
  try {
    if (!sites::url_host_matches(current_url(), kInstagramDomain)) probe.navigate(kInstagramHomeUrl);
    std::string state = probe.login_state();
    if (state == "out" && !is_instagram_login_url(current_url())) {
      probe.navigate(kInstagramHomeUrl);
      state = probe.login_state();
    }
    return state;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "instagram login probe failed: %s\n", e.what());
    return "unknown";
  }
}

InstagramProbe page_instagram_probe(const cdp::PageSession& page, std::stop_token stop) {
  InstagramProbe probe;
  probe.page_url = [&page, stop] { return sites::site_page_url(page, stop); };
  probe.navigate = [&page, stop](std::string_view url) { page.navigate(url, kNavigateSeconds, stop); };
  probe.login_state = [&page, stop] { return instagram_login_state(page, std::chrono::seconds(8), stop); };
  return probe;
}

}  // namespace norva::runner
