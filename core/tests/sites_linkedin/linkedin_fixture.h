#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "agent/tools/tool_context.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/site_facts.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/site_definitions.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/fs.h"

namespace norva::sites::linkedin {

// A real Chromium in which www.linkedin.com and media.licdn.com are the
// loopback HTTPS fixture server: search results of each type (by the
// keywords: "none" gives the empty state), profiles,
// their details route, a company and its people page, the gate pages, and a
// sign-in page whose switch the test flips. While `sign_in_in_place_` holds,
// the feed and the search results answer with the sign-in page itself, as
// LinkedIn shows it signed out without a redirect.
class LinkedInBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const std::filesystem::path dir = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "linkedin";
    const auto file = [dir](const std::string& name) { return fs::read_file(dir / name); };
    const auto page = [&](const std::string& path, const std::string& name) {
      https_.route("GET", path, [html = file(name)](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    for (const char* type : {"people", "content", "companies", "all"}) {
      const std::string kind = std::string(type) == "all" ? "people" : type;
      const std::string results = file("search_" + kind + ".html");
      const std::string empty = file("search_empty.html");
      https_.route("GET", fmt::format("/search/results/{}/", type),
                   [this, results, empty, login = file("login.html")](const httplib::Request& request,
                                                                        httplib::Response& response) {
                     const std::string keywords = request.get_param_value("keywords");
                     const std::string& shown = sign_in_in_place_ ? login : keywords == "none" ? empty : results;
                     response.set_content(shown, "text/html; charset=utf-8");
                   });
    }
    page("/in/jane-doe/", "profile.html");
    page("/in/old-timer/", "profile_past.html");
    page("/in/jane-doe/details/experience/", "history_experience.html");
    page("/company/bean-co/", "company.html");
    page("/company/bean-co/people/", "company_people.html");
    page("/company/walled/people/", "authwall.html");
    page("/authwall", "authwall.html");
    page("/checkpoint/challenge/", "checkpoint.html");
    page("/too-many-requests", "rate_limited.html");
    https_.route("GET", "/in/busy/", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/too-many-requests");
    });
    page("/login", "login.html");
    https_.route("GET", "/feed/", [this, feed = file("feed.html"), login = file("login.html")](
                                      const httplib::Request&, httplib::Response& response) {
      response.set_content(sign_in_in_place_ ? login : feed, "text/html; charset=utf-8");
    });
    page("/", "feed.html");
    https_.route("GET", "/__fixture/sign-in", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(signed_in_.load() ? "in" : "out", "text/plain");
    });
    // The site's facts (its lists' scrolling companions) as start-up binds them.
    bind_site_facts(kLinkedInSiteId, linkedin_site_facts());
    PageBrowserTest::SetUp();
    // LinkedIn pages are paced slowly unless configured otherwise.
    config_set_value("browser.action_speeds.linkedin", "instant");
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.linkedin.com:443 127.0.0.1:{0},MAP media.licdn.com:443 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        https_.port()));
    return options;
  }

  agent::ToolContext context() const {
    return agent::ToolContext(key_, run_.path()).with_run_state(std::make_shared<agent::RunState>("task"));
  }

  // Calls the named tool of the set on the test's tab and parses its answer.
  nlohmann::json call(std::string_view name, const nlohmann::json& input) {
    for (const auto& tool : linkedin_tools(page_)) {
      if (tool->name() != name) continue;
      const agent::ToolResult result = tool->call(input, context());
      return nlohmann::json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
    }
    throw Error(fmt::format("no tool {}", name));
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir run_;
  std::string key_ = "linkedin-test";
  std::atomic<bool> signed_in_{false};
  std::atomic<bool> sign_in_in_place_{false};
};

}  // namespace norva::sites::linkedin
