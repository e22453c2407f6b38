#include "cdp/target_watchdog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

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

// A tab norva made after the watchdog started and that was closed before any
// poll listed it is still reported once the polls miss it; a tab norva
// managed before the watchdog started is judged by the lists alone.
TEST(TargetWatchdogTest, AManagedTabNoPollListedIsReportedWhenGone) {
  FakeCdpServer fake;
  fake.on("Target.getTargets", [](const nlohmann::json& command) {
    const nlohmann::json infos = nlohmann::json::array({{{"targetId", "KEEP"}, {"type", "page"}}});
    return FakeCdpServer::Action{{nlohmann::json{{"id", command.at("id")}, {"result", {{"targetInfos", infos}}}}.dump()}};
  });
  const RawCdpClient client = RawCdpClient::connect(fake.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  std::mutex mutex;
  std::set<std::string> managed{"EARLIER"};
  std::vector<std::string> reported;
  const auto reported_now = [&] {
    std::lock_guard lock(mutex);
    return reported;
  };
  TargetWatchdogHooks hooks;
  hooks.managed_ids = [&] {
    std::lock_guard lock(mutex);
    return managed;
  };
  hooks.is_managed = [&](const std::string& id) {
    std::lock_guard lock(mutex);
    return managed.contains(id);
  };
  hooks.on_closed_by_user = [&](const std::vector<std::string>& closed, const std::vector<TargetInfo>&) {
    std::lock_guard lock(mutex);
    reported.insert(reported.end(), closed.begin(), closed.end());
  };
  TargetWatchdog watchdog(client, hooks, TargetWatchdogOptions{20ms, 1000ms}, {});
  sleep_for(100ms, kNoStop);
  {
    std::lock_guard lock(mutex);
    managed.insert("LATE");  // made and closed between two polls
  }
  const Deadline deadline = Deadline::in(10s);
  while (reported_now().empty() && !deadline.expired()) sleep_for(20ms, kNoStop);
  sleep_for(200ms, kNoStop);
  EXPECT_EQ(reported_now(), std::vector<std::string>{"LATE"});
}

}  // namespace
}  // namespace norva::cdp
