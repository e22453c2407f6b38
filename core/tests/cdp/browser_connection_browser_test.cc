#include "cdp/browser_connection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/chromium.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::cdp {
namespace {

using namespace std::chrono_literals;

constexpr TargetWatchdogOptions kFastPolls{std::chrono::milliseconds(50), std::chrono::milliseconds(5000)};

// One browser, our connection to it, and a second client standing in for the user.
class BrowserConnectionBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    browser_ = std::make_unique<norva::testing::ChromiumBrowser>();
    user_ = RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  }

  std::string open_tab(const RawCdpClient& client) {
    return client.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId").get<std::string>();
  }

  void connect() {
    RawCdpClient client = RawCdpClient::connect(browser_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    ConnectedInfo info;
    info.endpoint = browser_->ws_url();
    info.browser_version = client.call("Browser.getVersion", nlohmann::json::object(), kNoStop).at("product").get<std::string>();
    info.source = "port:" + std::to_string(browser_->port());
    info.targets = parse_target_infos(client.call("Target.getTargets", nlohmann::json::object(), kNoStop));
    connection_.set_connected(client, std::move(info));
  }

  BrowserStatusEvent next(Broadcast<BrowserStatusEvent>::Receiver& events) {
    auto got = events.recv(Deadline::in(20s), kNoStop);
    if (!got.ok()) throw Error("no status item within 20s");
    return std::move(*got.value);
  }

  std::unique_ptr<norva::testing::ChromiumBrowser> browser_;
  RawCdpClient user_;
  BrowserConnection connection_;
};

TEST_F(BrowserConnectionBrowserTest, TabClosedByUserIsReportedButOurOwnCloseIsNot) {
  const std::string ours = open_tab(user_);
  const std::string users = open_tab(user_);
  connect();
  EXPECT_GE(std::get<BrowserConnected>(connection_.status().state).page_count, 3u);
  connection_.register_page(ours, RegisteredPage{ours, nullptr});
  auto events = connection_.subscribe_status();
  connection_.start_target_watchdog(kFastPolls);

  // norva closes its tab and then forgets it, as a page session does.
  connection_.client().call("Target.closeTarget", {{"targetId", ours}}, kNoStop);
  connection_.forget_page(ours);
  user_.call("Target.closeTarget", {{"targetId", users}}, kNoStop);

  const BrowserStatusEvent lost = next(events);
  ASSERT_NE(lost.lost(), nullptr);
  EXPECT_EQ(*lost.lost(), (BrowserLost{"chrome tab was closed by user", users,
                                       BrowserDisconnectReason::TargetClosedByUser}));
  const BrowserStatusEvent targets = next(events);
  ASSERT_NE(targets.targets(), nullptr);
  for (const TargetInfo& target : *targets.targets()) {
    EXPECT_NE(target.target_id, users);
    EXPECT_NE(target.target_id, ours);
    EXPECT_EQ(target.type, "page");
  }
  EXPECT_FALSE(targets.targets()->empty());  // the about:blank tab Chromium started with
}

TEST_F(BrowserConnectionBrowserTest, LostTransportIsReportedThenStatusThenNoTargets) {
  connect();
  auto events = connection_.subscribe_status();
  connection_.start_target_watchdog(kFastPolls);
  browser_->kill();

  const BrowserStatusEvent lost = next(events);
  ASSERT_NE(lost.lost(), nullptr);
  EXPECT_EQ(lost.lost()->kind, BrowserDisconnectReason::TransportDisconnected);
  EXPECT_EQ(lost.lost()->target_id, std::nullopt);
  EXPECT_THAT(lost.lost()->detail, ::testing::StartsWith("browser connection lost: CDP websocket closed"));
  const BrowserStatusEvent status = next(events);
  ASSERT_NE(status.status(), nullptr);
  EXPECT_EQ(status.status()->disconnect_reason(), lost.lost()->detail);
  const BrowserStatusEvent targets = next(events);
  ASSERT_NE(targets.targets(), nullptr);
  EXPECT_TRUE(targets.targets()->empty());

  EXPECT_THAT([&] { connection_.client(); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("CDP browser websocket is not connected")));
}

TEST_F(BrowserConnectionBrowserTest, UserDisconnectClosesManagedTabsAndTheSocket) {
  connect();
  const RawCdpClient ours = connection_.client();
  const std::string tab = open_tab(ours);
  connection_.register_page(tab, RegisteredPage{tab, nullptr});
  auto events = connection_.subscribe_status();

  connection_.disconnect();

  const BrowserStatusEvent status = next(events);
  ASSERT_NE(status.status(), nullptr);
  EXPECT_EQ(status.status()->disconnect_reason(), "user_disconnected");
  EXPECT_TRUE(ours.is_closed());  // copies held elsewhere fail at once from now on
  EXPECT_TRUE(connection_.page_keys().empty());
  // Chromium lists a closed tab for a moment after Target.closeTarget returns.
  const Deadline gone = Deadline::in(10s);
  bool listed = true;
  while (listed && !gone.expired()) {
    const auto remaining = parse_target_infos(user_.call("Target.getTargets", nlohmann::json::object(), kNoStop));
    listed = std::any_of(remaining.begin(), remaining.end(), [&](const TargetInfo& t) { return t.target_id == tab; });
    if (listed) sleep_for(20ms, {});
  }
  EXPECT_FALSE(listed);
}

}  // namespace
}  // namespace norva::cdp
