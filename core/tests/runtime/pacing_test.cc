#include "runtime/pacing.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/platform_id.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Test hosts "<id>.pace.test" belong to platform <id>, so every test paces a
// site of its own and no state leaks between tests.
class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_platform_lookup([](std::string_view host) -> std::string {
      constexpr std::string_view kSuffix = ".pace.test";
      if (host.ends_with(kSuffix)) return std::string(host.substr(0, host.size() - kSuffix.size()));
      return builtin_platform_for_host(host);
    });
  }
  void TearDown() override { set_platform_lookup(nullptr); }

  void set_speed(const std::string& platform, const std::string& speed) {
    config_set_value("browser.action_speeds." + platform, speed);
  }

  testing::TempHome home_;
};

TEST_F(PacingTest, ANormalSitePausesAtLeastOneSecondEvenAfterAFailedAction) {
  set_speed("normal-fail", "normal");
  {
    PacingPermit failed = pace_action("https://normal-fail.pace.test/a", kNoStop);
    EXPECT_TRUE(failed.holds_lock());
    EXPECT_EQ(failed.speed(), BrowserActionSpeed::kNormal);
  }  // dropped without its pause: the action failed
  const auto dropped = Clock::now();
  PacingPermit next = pace_action("https://normal-fail.pace.test/b", kNoStop);
  const auto waited = Clock::now() - dropped;
  EXPECT_GE(waited, milliseconds(1000));
}

TEST_F(PacingTest, SleepingThePauseSeparatesActionsAndFreesTheSite) {
  set_speed("normal-ok", "normal");
  const auto start = Clock::now();
  sleep_pacing_delay(pace_action("https://normal-ok.pace.test/", kNoStop), kNoStop);
  EXPECT_GE(Clock::now() - start, milliseconds(1000));
  // The pause was slept already: the next action may start at once.
  PacingPermit next = pace_action("https://normal-ok.pace.test/", {}, Deadline::in(milliseconds(500)));
  EXPECT_TRUE(next.holds_lock());
}

TEST_F(PacingTest, ActionsOnOneSiteRunOneAfterAnotherAndOtherSitesDoNotWait) {
  set_speed("busy", "slow");
  PacingPermit held = pace_action("https://busy.pace.test/", kNoStop);
  EXPECT_EQ(held.speed(), BrowserActionSpeed::kSlow);

  // Another site proceeds while the first is held (a wait would time out here).
  PacingPermit other = pace_action("https://idle.pace.test/", {}, Deadline::in(milliseconds(2000)));
  EXPECT_TRUE(other.holds_lock());

  // The same site waits: bounded by a deadline, ended by a stop.
  try {
    pace_action("https://busy.pace.test/x", {}, Deadline::in(milliseconds(50)));
    ADD_FAILURE() << "second permit on a held site";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for the pacing lock of busy");
  }
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(pace_action("https://busy.pace.test/x", stop.get_token(), Deadline::never()), Cancelled);
  stopper.join();
}

TEST_F(PacingTest, InstantTakesNoLockAndRecordsNoPause) {
  set_speed("fast", "instant");
  PacingPermit first = pace_action("https://fast.pace.test/", kNoStop);
  PacingPermit second = pace_action("https://fast.pace.test/", {}, Deadline::in(milliseconds(0)));
  EXPECT_FALSE(first.holds_lock());
  EXPECT_FALSE(second.holds_lock());
  const auto start = Clock::now();
  sleep_pacing_delay(std::move(first), kNoStop);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST_F(PacingTest, ASpeedTurnedInstantWhileWaitingGivesAPermitWithoutLock) {
  set_speed("switch", "normal");
  PacingPermit held = pace_action("https://switch.pace.test/", kNoStop);
  PacingPermit later;
  std::thread waiter([&] { later = pace_action("https://switch.pace.test/", kNoStop); });
  set_speed("switch", "instant");
  sleep_pacing_delay(std::move(held), kNoStop);
  waiter.join();
  EXPECT_FALSE(later.holds_lock());
  EXPECT_EQ(later.speed(), BrowserActionSpeed::kInstant);
}

TEST_F(PacingTest, AnUnreadableConfigurationFailsThePermit) {
  std::filesystem::create_directories(home_.home() / ".norva");
  std::ofstream(home_.home() / ".norva" / "config.json") << "{broken";
  EXPECT_THROW(
      {
        try {
          pace_action("https://anything.pace.test/", kNoStop);
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), ::testing::StartsWith("failed to parse "));
          throw;
        }
      },
      Error);
}

TEST(PacingSpeed, BuiltInDefaultsAndConfiguredOverrides) {
  NorvaConfig config;
  struct Case {
    std::string platform;
    BrowserActionSpeed speed;
  };
  for (const Case& c : std::vector<Case>{{"xhs", BrowserActionSpeed::kInstant},
                                         {"instagram", BrowserActionSpeed::kInstant},
                                         {"linkedin", BrowserActionSpeed::kSlow},
                                         {"x", BrowserActionSpeed::kNormal},
                                         {"other", BrowserActionSpeed::kNormal}}) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(pacing_speed_for(c.platform, config), c.speed);
  }
  config.action_speeds["xhs"] = BrowserActionSpeed::kSlow;
  EXPECT_EQ(pacing_speed_for("xhs", config), BrowserActionSpeed::kSlow);
  EXPECT_EQ(pause_floor_ms(BrowserActionSpeed::kSlow), 3000);
  EXPECT_EQ(pause_ceiling_ms(BrowserActionSpeed::kSlow), 6000);
  EXPECT_EQ(pause_ceiling_ms(BrowserActionSpeed::kInstant), 0);
}

TEST(PlatformId, BuiltInSitesByHostPattern) {
  struct Case {
    std::string url, platform;
  };
  const std::vector<Case> cases = {
      {"https://www.xiaohongshu.com/explore/1", "xhs"},
      {"https://WWW.XiaoHongShu.com./x", "xhs"},
      {"xhslink.com/abc", "xhs"},
      {"https://www.douyin.com/video/1", "dy"},
      {"https://www.iesdouyin.com/share", "dy"},
      {"https://www.tiktok.com/@a", "tiktok"},
      {"https://x.com/home", "x"},
      {"https://mobile.twitter.com/", "x"},
      {"https://www.instagram.com/p/1", "instagram"},
      {"https://www.linkedin.com/feed", "linkedin"},
      {"https://notx.com/", "other"},
      {"https://xiaohongshu.com.evil.test/", "other"},
      {"about:blank", "other"},
      {"", "other"},
      {"http://[::1", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pacing_platform_for_url(c.url), c.platform);
  }
  EXPECT_TRUE(host_matches_pattern("a.b.example.com", "*.EXAMPLE.com"));
  EXPECT_FALSE(host_matches_pattern("example.com", "*.example.com"));
  EXPECT_TRUE(host_matches_pattern("example.com", "Example.COM"));
}

}  // namespace
}  // namespace norva::runtime
