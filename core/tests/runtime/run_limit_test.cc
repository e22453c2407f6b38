#include "runtime/run_limit.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::runtime {
namespace {

TEST(BrowserRunLimit, LimitFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3}, {"5", 5}, {" +7 ", 7}, {"0", 3}, {"", 3}, {"-1", 3}, {"2x", 3}, {"99999999999999999999", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    EXPECT_EQ(parse_browser_run_limit(c.text), c.limit);
  }
}

TEST(BrowserRunLimit, AdmitsUpToTheLimitAndTellsTheRestToWait) {
  auto limit = std::make_shared<BrowserRunLimit>(2);
  auto first = limit->try_admit();
  auto second = limit->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(first));
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(second));
  auto third = limit->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(third));
  const BrowserBusy& busy = std::get<BrowserBusy>(third);
  EXPECT_EQ(busy.kind, BrowserBusyKind::kCapacity);
  EXPECT_EQ(busy.reason, "2 of 2 browser run slots are in use");
  EXPECT_EQ(busy.retry_after, std::chrono::milliseconds(1500));

  std::get<BrowserRunSlot>(first).release();
  EXPECT_EQ(limit->in_flight(), 1u);
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(limit->try_admit()));  // dropped at once
  EXPECT_EQ(limit->in_flight(), 1u);
}

TEST(BrowserRunLimit, ConnectBackoffAndReopenGateAdmission) {
  auto limit = std::make_shared<BrowserRunLimit>(3);
  limit->set_connect_backoff();
  auto refused = limit->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(refused));
  EXPECT_EQ(std::get<BrowserBusy>(refused).kind, BrowserBusyKind::kConnect);
  EXPECT_EQ(std::get<BrowserBusy>(refused).reason, "waiting out the backoff from a failed browser connect");
  EXPECT_GT(std::get<BrowserBusy>(refused).retry_after, std::chrono::seconds(9));
  limit->clear_connect_backoff();

  auto running = limit->try_admit();
  limit->set_reopen_pending(true);
  auto waiting = limit->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(waiting));
  EXPECT_EQ(std::get<BrowserBusy>(waiting).reason, "the browser is being reopened for a queued run");
  std::get<BrowserRunSlot>(running).release();
  auto alone = limit->try_admit();
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(alone));
  EXPECT_TRUE(std::holds_alternative<BrowserBusy>(limit->try_admit()));
}

TEST(BrowserRunLimit, ConcurrentCallersNeverExceedTheLimit) {
  auto limit = std::make_shared<BrowserRunLimit>(3);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  std::vector<BrowserRunSlot> slots(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto result = limit->try_admit();
      if (auto* slot = std::get_if<BrowserRunSlot>(&result)) {
        ++admitted;
        slots[static_cast<std::size_t>(i)] = std::move(*slot);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(limit->in_flight(), 3u);
  slots.clear();
  EXPECT_EQ(limit->in_flight(), 0u);
}

// Limits that share a slot folder, as the processes of one data folder do,
// count each other's runs; a slot given back, or dropped with its holder, is
// free for the next run.
TEST(BrowserRunLimit, LimitsOfOneSlotFolderCountEachOthersRuns) {
  testing::TempDir folder;
  const std::filesystem::path slots = folder.path() / "browser-runs";
  auto app = std::make_shared<BrowserRunLimit>(2, kConnectBackoff, slots);
  auto command = std::make_shared<BrowserRunLimit>(2, kConnectBackoff, slots);
  auto first = app->try_admit();
  auto second = app->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(first));
  ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(second));
  const auto refused = command->try_admit();
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(refused));
  EXPECT_EQ(std::get<BrowserBusy>(refused).reason, "2 of 2 browser run slots are in use");
  EXPECT_EQ(std::get<BrowserBusy>(refused).kind, BrowserBusyKind::kCapacity);
  EXPECT_EQ(command->in_flight(), 0u);

  std::get<BrowserRunSlot>(first).release();
  auto taken = command->try_admit();
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(taken));
  EXPECT_TRUE(std::holds_alternative<BrowserBusy>(app->try_admit()));
  second = BrowserBusy{};  // the slot goes with its holder
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(app->try_admit()));

  // A folder that cannot be made leaves the limit to the process.
  std::ofstream(folder.path() / "file") << "a file, not a folder";
  auto alone = std::make_shared<BrowserRunLimit>(1, kConnectBackoff, folder.path() / "file" / "slots");
  auto held = alone->try_admit();
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(held));
  EXPECT_TRUE(std::holds_alternative<BrowserBusy>(alone->try_admit()));
}

}  // namespace
}  // namespace norva::runtime
