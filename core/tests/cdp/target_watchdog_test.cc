#include "cdp/target_watchdog.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "testing/fake_cdp_server.h"
#include "util/deadline.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::cdp {
namespace {

using namespace std::chrono_literals;
using norva::testing::FakeCdpServer;

TEST(VanishedPagesTest, OnlyPagesMissingNowAndNotClosedByUs) {
  const std::vector<TargetInfo> before = {
      {"A", "page", "", ""}, {"B", "page", "", ""}, {"W", "service_worker", "", ""}, {"C", "page", "", ""}};
  const std::vector<TargetInfo> now = {{"B", "page", "", ""}};
  EXPECT_EQ(vanished_pages(before, now, {}), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(vanished_pages(before, now, {"A"}), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(vanished_pages({}, now, {}).empty());
  EXPECT_TRUE(vanished_pages(now, now, {}).empty());
}

TEST(TargetWatchdogTest, SlowPollsNeverCondemnTheSharedClient) {
  FakeCdpServer fake;
  std::atomic<int> polls{0};
  fake.on("Target.getTargets", [&](const nlohmann::json&) {
    ++polls;
    return FakeCdpServer::Action{};  // never answered
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  std::atomic<bool> lost{false};
  TargetWatchdogHooks hooks;
  hooks.on_transport_lost = [&](const std::string&) { lost = true; };
  {
    TargetWatchdog watchdog(client, hooks, TargetWatchdogOptions{20ms, 100ms}, {});
    const Deadline deadline = Deadline::in(30s);
    while (polls < 4 && !deadline.expired()) sleep_for(20ms, {});
  }
  EXPECT_GE(polls.load(), 4);
  EXPECT_FALSE(client.is_unhealthy());
  EXPECT_FALSE(lost.load());
  for (const auto& command : fake.received()) EXPECT_NE(command.at("method"), "Browser.getVersion");
}

}  // namespace
}  // namespace norva::cdp
