#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app.h"
#include "testing/chromium.h"
#include "util/stop.h"

namespace norva::app {
namespace {

// The ids of the browser's open page targets, from its DevTools HTTP list.
std::vector<std::string> exit_page_targets(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/json/list");
  std::vector<std::string> ids;
  if (!res || res->status != 200) return ids;
  for (const auto& target : nlohmann::json::parse(res->body)) {
    if (target.value("type", "") == "page") ids.push_back(target.value("id", ""));
  }
  return ids;
}

TEST(ExitBrowserTest, TheExitRequestDisconnectsTheBrowser) {
  NORVA_REQUIRE_CHROMIUM();
  testing::ChromiumBrowser browser;
  testing::TempHome home;
  testing::ScopedEnv user_data("NORVA_CHROME_USER_DATA_DIR", browser.user_data_dir().string());
  const shell::AppHandle app(shell::AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({}),
                                             shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                                             telemetry::DesktopTelemetry::disabled()});
  app.runtime()->run_connect_attempt(runtime::ChromeConnectOptions{}, kNoStop);
  const auto page = app.runtime()->open_background_page("about:blank", kNoStop);
  const auto before = exit_page_targets(browser.port());
  ASSERT_NE(std::find(before.begin(), before.end(), page.target_id), before.end());

  handle_run_event(app, RunEvent::WindowEvent);  // ignored
  EXPECT_TRUE(std::holds_alternative<cdp::BrowserConnected>(app.runtime()->browser_status().state));

  handle_run_event(app, RunEvent::ExitRequested);
  const auto status = app.runtime()->browser_status();
  const auto* disconnected = std::get_if<cdp::BrowserDisconnected>(&status.state);
  ASSERT_NE(disconnected, nullptr);
  EXPECT_EQ(disconnected->reason, "user_disconnected");
  // The page the application managed is closed in the browser, which itself
  // keeps running.
  auto after = exit_page_targets(browser.port());
  for (int i = 0; i < 100 && std::find(after.begin(), after.end(), page.target_id) != after.end(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the browser drops a closed target soon after
    after = exit_page_targets(browser.port());
  }
  EXPECT_EQ(std::find(after.begin(), after.end(), page.target_id), after.end());
  for (const auto& id : before) {
    if (id != page.target_id) {
      EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
    }
  }
}

}  // namespace
}  // namespace norva::app
