#include "runner/browser_admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

using namespace std::chrono_literals;

BrowserBusy& busy_of(std::variant<BrowserRunSlot, BrowserBusy>& admitted) {
  return std::get<BrowserBusy>(admitted);
}

TEST(BrowserAdmissionTest, RuntimeLimitRefusesTheRunBeyondItAndAReleasedSlotReadmits) {
  auto runtime = runtime::NorvaRuntime::create({.run_limit = 3});
  std::vector<BrowserRunSlot> slots;
  for (int i = 0; i < 3; ++i) slots.push_back(std::get<BrowserRunSlot>(try_admit_browser_run(*runtime)));
  auto refused = try_admit_browser_run(*runtime);
  ASSERT_TRUE(std::holds_alternative<BrowserBusy>(refused));
  EXPECT_EQ(busy_of(refused).kind, BrowserBusyKind::kCapacity);
  EXPECT_EQ(busy_of(refused).reason, "3 of 3 browser run slots are in use");
  EXPECT_EQ(busy_of(refused).retry_after, 1500ms);
  slots.pop_back();
  EXPECT_TRUE(std::holds_alternative<BrowserRunSlot>(try_admit_browser_run(*runtime)));
}

TEST(BrowserAdmissionTest, ConnectBackoffIsWaitedOutTwiceAndGivenUpAtTheThird) {
  const BrowserBusy connect{"waiting out the backoff from a failed browser connect", 0ms, BrowserBusyKind::kConnect};
  const BrowserBusy capacity{"1 of 1 browser run slots are in use", 0ms, BrowserBusyKind::kCapacity};
  const struct {
    std::vector<BrowserBusy> refusals;
    RetryDecision last;
  } cases[] = {
      {{connect, connect}, RetryDecision::kRetry},
      {{connect, connect, connect}, RetryDecision::kGiveUp},
      // A capacity refusal resets the count of connect back-offs.
      {{connect, connect, capacity, connect, connect}, RetryDecision::kRetry},
      {{connect, connect, capacity, connect, connect, connect}, RetryDecision::kGiveUp},
      {{capacity, capacity, capacity, capacity}, RetryDecision::kRetry},
  };
  for (const auto& c : cases) {
    std::uint32_t backoffs = 0;
    RetryDecision decision = RetryDecision::kRetry;
    for (std::size_t i = 0; i < c.refusals.size(); ++i) {
      decision = wait_before_browser_retry(c.refusals[i], backoffs, kNoStop);
      if (i + 1 < c.refusals.size()) {
        ASSERT_EQ(decision, RetryDecision::kRetry) << "refusal " << i;
      }
    }
    EXPECT_EQ(decision, c.last);
  }
}

TEST(BrowserAdmissionTest, AStoppedRunStopsWaiting) {
  std::stop_source stop;
  stop.request_stop();
  std::uint32_t backoffs = 0;
  const BrowserBusy capacity{"busy", std::chrono::hours(1), BrowserBusyKind::kCapacity};
  EXPECT_THROW(wait_before_browser_retry(capacity, backoffs, stop.get_token()), Cancelled);
}

TEST(BrowserAdmissionTest, ErrorCategoryFollowsTheConfiguredBrowserSource) {
  testing::TempHome home;
  const auto code_of = [](std::string_view message) {
    const auto reply = nlohmann::json::parse(task_error_category(message));
    EXPECT_EQ(reply.at("detail"), message);
    return reply.at("code").get<std::string>();
  };
  EXPECT_EQ(code_of("no browser"), "preflight_browser");  // unset
  for (const std::string profile : {"managed", "existing", "auto"}) {
    config_set_value("chrome.profile", profile);
    EXPECT_EQ(code_of("no browser"), "preflight_browser") << profile;
  }
  // A browser norva starts that cannot start names itself, whatever the source.
  for (const std::string_view launch :
       {"browser connect failed: isolated profile browser launch failed: the browser /opt/c exited before it opened "
        "its debugging port",
        "chrome not found: NORVA_CHROME_EXECUTABLE=/x is not an executable file"}) {
    EXPECT_EQ(code_of(launch), "preflight_browser_launch") << launch;
  }
  config_set_value("chrome.profile", "remote");
  EXPECT_EQ(task_error_category("lease refused: \"quota\""),
            R"({"code":"preflight_browser_remote","detail":"lease refused: \"quota\""})");
  fs::write_file_atomic(config_file_path(), "not json");
  EXPECT_EQ(code_of("no browser"), "preflight_browser");
}

}  // namespace
}  // namespace norva::runner
