#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::commands {
namespace {

using nlohmann::json;

TEST(BrowserCommandsTest, StatusDisconnectAndRefreshLeaveADisconnectedBrowserAlone) {
  testing::NorvaApp app;
  const auto status = app.invoke("cdp_status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["state"], "disconnected");
  EXPECT_EQ(app.invoke("cdp_disconnect").body, "null");
  EXPECT_EQ(app.invoke("cdp_refresh").body, "null");
  EXPECT_EQ(app.invoke("cdp_status").json()["state"], "disconnected");
}

TEST(BrowserCommandsTest, ConnectWithAnUnreadableConfigurationStillAsksAndNamesTheSourceUnknown) {
  testing::TempDir home;
  fs::write_file_atomic(home.path() / ".norva" / "config.json", "{ not json");
  // A dead loopback endpoint: the attempt fails without finding any other browser.
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_TELEMETRY", "on"}, {"NORVA_CDP_URL", "http://127.0.0.1:9"}}, .home = home.path()});
  EXPECT_EQ(app.invoke("cdp_connect").body, "null");

  const auto events_file = home.path() / ".norva" / "app" / "telemetry" / "events.jsonl";
  std::string events;
  for (int i = 0; i < 100 && events.find("norva_browser_connect") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = fs::read_file_if_exists(events_file).value_or("");
  }
  ASSERT_NE(events.find("norva_browser_connect"), std::string::npos) << events;
  const auto line_start = events.rfind('\n', events.find("norva_browser_connect"));
  const auto line_end = events.find('\n', events.find("norva_browser_connect"));
  const json event = json::parse(events.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                               line_end - (line_start == std::string::npos ? 0 : line_start + 1)));
  EXPECT_EQ(event["properties"]["browser_profile"], "unknown") << event;
  EXPECT_EQ(event["properties"]["outcome"], "requested") << event;
}

}  // namespace
}  // namespace norva::commands
