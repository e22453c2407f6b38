#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "run_tab.h"
#include "runtime/pacing.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::cdp {

// A real headless Chromium with tabs attached as page sessions (page_ opened as
// the runtime opens a run's tab), a fixture server for the pages under
// testing/fixtures/pages, and a temporary home whose configuration sets the
// pacing speed of loopback pages (paced by the runtime's site pacer, as in the
// application).
class PageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    set_speed("instant");
    server_.mount("/pages", std::filesystem::path(NORVA_FIXTURES_DIR) / "pages");
    browser_ = std::make_unique<testing::ChromiumBrowser>(browser_options());
    client_ = RawCdpClient::connect(browser_->ws_url(), Deadline::in(kDefaultConnectDeadline), kNoStop);
    // The runtime's site pacer, as in the application, so paced actions follow
    // the configured speed.
    connection_.set_action_pacer(runtime::site_action_pacer());
    page_ = open_run_like_tab(connection_, *client_);
  }

  // Tests that need the browser started differently override this.
  virtual testing::ChromiumOptions browser_options() { return {}; }

  static void set_speed(const std::string& speed) { config_set_value("browser.action_speeds.other", speed); }

  std::shared_ptr<PageSession> open_tab(BackgroundTab background = BackgroundTab::No,
                                        std::optional<RawCdpClient> client = std::nullopt) {
    const RawCdpClient& use = client ? *client : *client_;
    nlohmann::json params = {{"url", "about:blank"}};
    if (background == BackgroundTab::Yes) params["background"] = true;
    const std::string target_id = use.call("Target.createTarget", params, kNoStop).at("targetId");
    const std::string session_id =
        use.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
    connection_.register_page(target_id, RegisteredPage{target_id, nullptr});
    return PageSession::create(connection_, target_id, session_id, use, RemoteBrowser::No, background);
  }

  std::string page_url(const std::string& name) const { return server_.url("/pages/" + name); }

  // Polls `condition` (a page expression) until it is true; false after 15 s.
  bool wait_for_page(const PageSession& page, const std::string& condition) const {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    while (!deadline.expired()) {
      try {
        if (page.evaluate_without_snapshot(condition, kNoStop) == true) return true;
      } catch (const Error&) {
      }
      sleep_for(std::chrono::milliseconds(50), {});
    }
    return false;
  }

  // Polls a condition of the test until it holds; false after 15 s.
  static bool eventually(const std::function<bool()>& condition) {
    const Deadline deadline = Deadline::in(std::chrono::seconds(15));
    while (!deadline.expired()) {
      if (condition()) return true;
      sleep_for(std::chrono::milliseconds(50), {});
    }
    return false;
  }

  std::vector<std::string> open_target_ids() const {
    std::vector<std::string> ids;
    const nlohmann::json targets = client_->call("Target.getTargets", nlohmann::json::object(), kNoStop);
    for (const auto& info : targets.at("targetInfos")) {
      if (info.at("type") == "page") ids.push_back(info.at("targetId"));
    }
    return ids;
  }

  testing::TempHome home_;
  testing::FixtureServer server_;
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<RawCdpClient> client_;
  BrowserConnection connection_;
  std::shared_ptr<PageSession> page_;
};

}  // namespace norva::cdp
