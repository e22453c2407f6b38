#include "browser_status_watcher_fixture.h"

#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "util/stop.h"

namespace norva::commands {
namespace {

using nlohmann::json;

// The watcher beside a real browser, whose tabs it can list again.
class BrowserStatusWatcherBrowserTest : public BrowserStatusWatcherTest {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    BrowserStatusWatcherTest::SetUp();
    browser_ = std::make_unique<testing::ChromiumBrowser>();
    client_ = cdp::RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    app_->runtime()->connection().set_connected(*client_, {.endpoint = browser_->ws_url(), .source = "NORVA_CDP_URL"});
    take();  // connected
  }

  std::string open_tab() {
    return client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId").get<std::string>();
  }

  // What the watchdog sends when the user closed `closed`: the loss, then the
  // tabs its poll listed.
  void publish_user_close(const std::string& closed, std::vector<cdp::TargetInfo> listed) {
    publish({cdp::BrowserLost{"chrome tab was closed by user", closed, cdp::BrowserDisconnectReason::TargetClosedByUser}});
    publish({std::move(listed)});
  }

  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
};

// The list of a poll taken before the task's run recorded its new tab lacks
// that tab; the task keeps running, and the list after the tab really closed
// ends it.
TEST_F(BrowserStatusWatcherBrowserTest, AListFromBeforeTheTaskRecordedItsTabLeavesTheTaskRunning) {
  const std::string other = open_tab();
  const std::string tab = open_tab();
  app_->registry().update_task("task-1-1", [&](tasks::AgentTaskSnapshot& t) { t.target_id = tab; });

  publish_user_close("closed-before", {{other, "page", "Other", "about:blank"}});
  auto events = take();
  ASSERT_EQ(events.size(), 1u) << json(events).dump();
  EXPECT_EQ(events[0].first, "cdp:recovery_changed");
  EXPECT_EQ(task().status, "running");
  EXPECT_EQ(task().target_id, tab);
  EXPECT_FALSE(runner_.stop_requested());

  client_->call("Target.closeTarget", {{"targetId", tab}}, kNoStop);
  const Deadline gone = Deadline::in(std::chrono::seconds(30));
  for (;;) {
    const auto listed = app_->runtime()->connection().list_page_targets(std::chrono::seconds(10), kNoStop);
    ASSERT_TRUE(listed.has_value());
    if (std::none_of(listed->begin(), listed->end(), [&](const cdp::TargetInfo& t) { return t.target_id == tab; })) break;
    ASSERT_FALSE(gone.expired()) << "the closed tab stayed listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  publish_user_close(tab, {{other, "page", "Other", "about:blank"}});
  events = take();
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  EXPECT_EQ(events[1].second.at("kind"), "interrupted");
  EXPECT_EQ(task().status, "interrupted");
  EXPECT_TRUE(runner_.stop_requested());
}

}  // namespace
}  // namespace norva::commands
