#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "../cdp/run_tab.h"
#include "sites/site_browser_tool.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::x {

// The X fixture pages at the addresses X serves them under; the search page
// is chosen by the query as X chooses its tab.
inline void install_x_fixture_routes(testing::FixtureServer& server) {
  const std::filesystem::path folder = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "x";
  const auto page = [folder](const std::string& file) {
    const std::string html = fs::read_file(folder / file);
    return [html](const httplib::Request&, httplib::Response& response) {
      response.set_content(html, "text/html; charset=utf-8");
    };
  };
  const std::map<std::string, std::string> pages = {
      {"/home", "home.html"},
      {"/explore", "home.html"},
      {"/alice/status/2001", "post.html"},
      {"/alice/status/2100", "post_two_likes.html"},
      {"/bob/status/2200", "post_no_author.html"},
      {"/alice", "profile.html"},
      {"/alice/likes", "profile.html"},
      {"/notifications", "notifications.html"},
      {"/notifications/", "notifications.html"},
      {"/notifications/mentions", "notifications.html"},
      {"/me/followers", "followers.html"},
      {"/i/flow/login", "login.html"},
      {"/captcha_gate", "challenge.html"},
      {"/ratelimited", "rate_limited.html"},
      {"/hovering", "hover.html"},
      {"/overlaid", "overlay.html"},
  };
  for (const auto& [path, file] : pages) server.route("GET", path, page(file));
  std::map<std::string, std::string> search;
  for (const char* file : {"search.html", "search_people.html", "search_lists.html", "search_media.html", "many.html"}) {
    search[file] = fs::read_file(folder / file);
  }
  server.route("GET", "/search", [search](const httplib::Request& request, httplib::Response& response) {
    const std::string filter = request.get_param_value("f");
    std::string file = "search.html";
    if (request.get_param_value("q") == "many") {
      file = "many.html";
    } else if (filter == "user") {
      file = "search_people.html";
    } else if (filter == "list") {
      file = "search_lists.html";
    } else if (filter == "media") {
      file = "search_media.html";
    }
    response.set_content(search.at(file), "text/html; charset=utf-8");
  });
}

// Chromium arguments that send X's hosts to the fixture server.
inline std::string x_host_rules(std::uint16_t port) {
  return fmt::format(
      "--host-resolver-rules=MAP x.com 127.0.0.1:{0},MAP www.x.com 127.0.0.1:{0},MAP twitter.com 127.0.0.1:{0},"
      "MAP * ~NOTFOUND",
      port);
}

// Starts Chromium with X's hosts on `server` and opens one tab as the runtime
// opens a run's tab, registered with `connection`, in a 1000 x 1000 window.
inline std::shared_ptr<cdp::PageSession> start_x_browser(const testing::FixtureServer& server,
                                                         std::unique_ptr<testing::ChromiumBrowser>& browser,
                                                         std::optional<cdp::RawCdpClient>& client,
                                                         cdp::BrowserConnection& connection) {
  testing::ChromiumOptions options;
  options.extra_args.push_back(x_host_rules(server.port()));
  browser = std::make_unique<testing::ChromiumBrowser>(options);
  client = cdp::RawCdpClient::connect(browser->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  auto page = cdp::open_run_like_tab(connection, *client);
  page->send("Emulation.setDeviceMetricsOverride",
             {{"width", 1000}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}}, kNoStop);
  return page;
}

// The clicks the fixture pages reported to /fixture/log, as "label trusted".
inline std::vector<std::string> x_fixture_clicks(const testing::FixtureServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    if (request.path != "/fixture/log") continue;
    httplib::Params params;
    httplib::detail::parse_query_text(request.query, params);
    std::string click, trusted;
    for (const auto& [key, value] : params) (key == "click" ? click : trusted) = value;
    out.push_back(click + " " + trusted);
  }
  return out;
}

// One tab of a real Chromium in which x.com is the loopback HTTPS fixture
// server; local site skill packages come from an empty temporary root.
class XPageScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    install_x_fixture_routes(server_);
    page_ = start_x_browser(server_, browser_, client_, connection_);
  }

  void open(const std::string& path) { page_->navigate("https://x.com" + path, std::chrono::seconds(30), kNoStop); }

  nlohmann::json call(const std::string& tool, const std::optional<nlohmann::json>& args = std::nullopt) {
    return call_site_browser_tool(*page_, "x", tool, args, kNoStop);
  }

  void set_window(int width, int height) {
    page_->send("Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, kNoStop);
  }

  testing::TempHome home_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace norva::sites::x
