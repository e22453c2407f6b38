#include "cdp/browser_connection.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using namespace std::chrono_literals;

BrowserStatusEvent next(Broadcast<BrowserStatusEvent>::Receiver& events) {
  auto got = events.recv(Deadline::in(10s), kNoStop);
  if (!got.ok()) throw Error("no status item within 10s");
  return std::move(*got.value);
}

ConnectedInfo remote_info(std::uint64_t remaining) {
  ConnectedInfo info;
  info.endpoint = "wss://browser.example/devtools/browser/1";
  info.browser_version = "Chrome/150";
  info.source = "remote";
  info.remote = true;
  info.remote_timeout_seconds = 900;
  info.remote_remaining_seconds = remaining;
  info.targets = {{"P1", "page", "", ""}, {"W", "service_worker", "", ""}, {"P2", "page", "", ""}};
  return info;
}

TEST(BrowserConnectionTest, StartsNotYetConnectedAndPublishesEveryStateChangeInOrder) {
  BrowserConnection connection;
  EXPECT_EQ(connection.status(), BrowserStatusPayload::disconnected("not_yet_connected"));
  EXPECT_THAT([&] { connection.client(); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("CDP browser websocket is not connected")));

  auto events = connection.subscribe_status();
  const BrowserConnection copy = connection.clone();
  copy.set_connecting(1);
  copy.set_connected(RawCdpClient(), remote_info(600));
  copy.set_disconnected("CDP websocket connect failed (ws://x): refused");

  EXPECT_EQ(*next(events).status(), BrowserStatusPayload::connecting(1));
  const BrowserStatusEvent connected = next(events);
  ASSERT_TRUE(connected.status()->is_connected());
  const auto& fields = std::get<BrowserConnected>(connected.status()->state);
  EXPECT_EQ(fields.page_count, 2u);  // pages only, not the service worker
  EXPECT_EQ(fields.remote_timeout_seconds, 900u);
  EXPECT_LE(*fields.remote_remaining_seconds, 600u);
  EXPECT_GE(*fields.remote_remaining_seconds, 590u);
  EXPECT_EQ(next(events).status()->disconnect_reason(), "CDP websocket connect failed (ws://x): refused");
  EXPECT_EQ(connection.status(), copy.status());  // one connection behind both handles
  EXPECT_FALSE(connection.try_client().has_value());
}

TEST(BrowserConnectionTest, PageRegistryAndBackoff) {
  BrowserConnection connection;
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = held;
  connection.register_page("T1", RegisteredPage{"T1", std::move(held)});
  EXPECT_EQ(connection.page_keys(), std::vector<std::string>{"T1"});
  connection.forget_page("unknown");  // changes nothing
  EXPECT_TRUE(connection.find_page("T1").has_value());
  connection.forget_page("T1");
  EXPECT_TRUE(connection.page_keys().empty());
  EXPECT_TRUE(watch.expired());  // what the page held is released

  EXPECT_FALSE(connection.connect_backoff().has_value());
  const Deadline until = Deadline::in(10s);
  connection.clone().set_connect_backoff(until);
  EXPECT_EQ(connection.connect_backoff(), until);
  connection.clear_connect_backoff();
  EXPECT_FALSE(connection.connect_backoff().has_value());
}

TEST(BrowserConnectionTest, ExpiredRemoteLeaseIsReportedAsLostThenStatusThenNoTargets) {
  BrowserConnection connection;
  connection.set_connected(RawCdpClient(), remote_info(0));
  auto events = connection.subscribe_status();
  connection.start_target_watchdog({std::chrono::milliseconds(10), std::chrono::milliseconds(1000)});

  const BrowserStatusEvent lost = next(events);
  ASSERT_NE(lost.lost(), nullptr);
  EXPECT_EQ(*lost.lost(), (BrowserLost{"remote browser lease expired", std::nullopt,
                                       BrowserDisconnectReason::RemoteLeaseExpired}));
  EXPECT_EQ(next(events).status()->disconnect_reason(), "remote browser lease expired");
  EXPECT_TRUE(next(events).targets()->empty());
}

TEST(BrowserConnectionTest, UserDisconnectReleasesRemoteLeaseAndNeverFails) {
  const struct {
    const char* name;
    bool release_throws;
  } kCases[] = {{"release succeeds", false}, {"release fails", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BrowserConnection connection;
    connection.set_connected(RawCdpClient(), remote_info(600));
    std::atomic<int> releases{0};
    connection.set_remote_lease_release([&, throws = c.release_throws](std::stop_token) {
      ++releases;
      if (throws) throw Error("HTTP 500");
    });
    auto events = connection.subscribe_status();
    EXPECT_NO_THROW(connection.disconnect());
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(next(events).status()->disconnect_reason(), "user_disconnected");
    EXPECT_EQ(connection.status(), BrowserStatusPayload::disconnected("user_disconnected"));
  }
}

}  // namespace
}  // namespace norva::cdp
