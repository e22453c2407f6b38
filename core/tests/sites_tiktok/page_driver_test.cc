#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sites/tiktok/page/identity.h"
#include "sites/tiktok/page/page_state.h"
#include "sites/tiktok/tools/page_tools.h"

namespace norva::sites::tiktok {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TikTokWaitArgumentsTest, WaitSecondsAndLoginTimeoutFollowTheirRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    json args;
    double wait;
  } kWaits[] = {
      {"absent", json::object(), 30},
      {"text", {{"wait_seconds", "12"}}, 30},
      {"zero", {{"wait_seconds", 0}}, 1},
      {"negative", {{"wait_seconds", -4}}, 1},
      {"a fifth", {{"wait_seconds", 0.2}}, 1},
      {"fraction", {{"wait_seconds", 12.5}}, 12.5},
      {"too long", {{"wait_seconds", 1000}}, 330},
      {"unsigned", {{"wait_seconds", 45u}}, 45},
      {"not an object", json::array(), 30},
  };
  for (const auto& c : kWaits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tiktok_wait_seconds(c.args), c.wait);
  }

  const struct {
    const char* name;
    json args;
    std::int64_t seconds;
  } kTimeouts[] = {
      {"absent", json::object(), 180},
      {"below the least", {{"timeout_seconds", 5}}, 10},
      {"above the most", {{"timeout_seconds", 1000}}, 600},
      {"fraction", {{"timeout_seconds", 30.5}}, 180},
      {"text", {{"timeout_seconds", "60"}}, 180},
      {"negative", {{"timeout_seconds", -3}}, 10},
      {"inside", {{"timeout_seconds", 45}}, 45},
      {"beyond 64 signed bits", {{"timeout_seconds", std::numeric_limits<std::uint64_t>::max()}}, 180},
  };
  for (const auto& c : kTimeouts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tiktok_login_timeout_seconds(c.args), c.seconds);
  }

  // The driver's own waits allow half a second; the tools' rule allows one.
  EXPECT_EQ(tiktok_page_state_wait(0.2), 0.5);
  EXPECT_EQ(tiktok_page_state_wait(nan), 330);
  EXPECT_EQ(tiktok_page_state_wait(1000), 330);
  EXPECT_EQ(tiktok_identity_wait(0.1), 0.5);
  EXPECT_EQ(tiktok_identity_wait(INFINITY), 330);
  EXPECT_EQ(tiktok_identity_wait(nan), 330);
}

// One identity wait, pass by pass: what each pass's state and URL lead to.
TEST(TikTokIdentityJudgeTest, PassesAreJudgedByAddressIdentityAndGates) {
  using Verdict = TikTokIdentityJudge::Verdict;
  const std::string before = "https://www.tiktok.com/search?q=cats";
  const std::string video = "https://www.tiktok.com/@ann/video/7301";
  const TikTokOpening navigated{before, true};
  const auto t0 = TikTokIdentityJudge::Clock::now();
  const json ok_7301 = {{"ok", true}, {"video_id", "7301"}, {"ready_state", "complete"}};

  const struct {
    const char* name;
    TikTokOpening opening;
    std::string expected;
    json state;
    std::string url;
    Verdict verdict;
  } kPasses[] = {
      {"the new page with its identity", navigated, "7301", ok_7301, video, Verdict::Accept},
      {"the old page, another fragment", navigated, "7301", ok_7301, before + "#top", Verdict::Poll},
      {"no navigation: judged at once", {video, false}, "7301", ok_7301, video, Verdict::Accept},
      {"another identity", navigated, "7302", ok_7301, video, Verdict::Poll},
      {"empty identity expected", navigated, "", ok_7301, video, Verdict::Accept},
      {"empty identity seen", navigated, "7301", {{"ok", true}, {"video_id", ""}}, video, Verdict::Poll},
      {"ok as a text", navigated, "7301", {{"ok", "true"}, {"video_id", "7301"}}, video, Verdict::Poll},
      {"off TikTok", navigated, "7301", ok_7301, "https://example.com/@ann/video/7301", Verdict::Poll},
      {"explicit port", navigated, "7301", ok_7301, "https://www.tiktok.com:8443/@ann/video/7301", Verdict::Poll},
      {"unavailable, loading", navigated, "7301", {{"unavailable", true}, {"ready_state", "interactive"}}, video,
       Verdict::Poll},
      {"unavailable, complete", navigated, "7301", {{"unavailable", true}, {"ready_state", "complete"}}, video,
       Verdict::Accept},
      {"challenge", navigated, "7301", {{"ok", false}, {"challenge_required", true}}, video, Verdict::Accept},
      {"search unavailable", navigated, "7301", {{"reason", "search_unavailable"}}, video, Verdict::Accept},
      {"error page loading", navigated, "7301", {{"ready_state", "loading"}}, "chrome-error://chromewebdata/",
       Verdict::Poll},
      {"error page complete", navigated, "7301", {{"ready_state", "complete"}}, "chrome-error://chromewebdata/",
       Verdict::NavigationFailed},
      {"error page not left", {"chrome-error://chromewebdata/", true}, "7301", {{"ready_state", "complete"}},
       "chrome-error://chromewebdata/", Verdict::Poll},
      {"error scheme alone is too short", navigated, "7301", {{"ready_state", "complete"}}, "chrome-error:/",
       Verdict::Poll},
  };
  for (const auto& c : kPasses) {
    SCOPED_TRACE(c.name);
    TikTokIdentityJudge judge("video_id", c.expected, c.opening);
    EXPECT_EQ(judge.judge(c.state, c.url, t0), c.verdict);
  }
  // Identities compare ignoring ASCII case.
  TikTokIdentityJudge by_handle("handle", "ANN", navigated);
  EXPECT_EQ(by_handle.judge({{"ok", true}, {"handle", "ann"}}, video, t0), Verdict::Accept);
}

TEST(TikTokIdentityJudgeTest, ALoginWallIsReportedOnlyOnceItStays) {
  using Verdict = TikTokIdentityJudge::Verdict;
  const std::string video = "https://www.tiktok.com/@ann/video/7301";
  const json wall = {{"ok", false}, {"login_required", true}};
  const auto t0 = TikTokIdentityJudge::Clock::now();
  TikTokIdentityJudge judge("video_id", "7301", {"https://www.tiktok.com/", true});
  EXPECT_EQ(judge.judge(wall, video, t0), Verdict::Poll);
  EXPECT_EQ(judge.judge(wall, video, t0 + 2900ms), Verdict::Poll);
  // A pass that is not judged (the old page) keeps the timer running.
  EXPECT_EQ(judge.judge(wall, "https://www.tiktok.com/", t0 + 2950ms), Verdict::Poll);
  EXPECT_EQ(judge.judge(wall, video, t0 + 3s), Verdict::Accept);

  // One judged pass without the wall starts the count again.
  TikTokIdentityJudge reset("video_id", "7301", {"https://www.tiktok.com/", true});
  EXPECT_EQ(reset.judge(wall, video, t0), Verdict::Poll);
  EXPECT_EQ(reset.judge({{"ok", false}}, video, t0 + 2s), Verdict::Poll);
  EXPECT_EQ(reset.judge(wall, video, t0 + 4s), Verdict::Poll);
  EXPECT_EQ(reset.judge(wall, video, t0 + 6900ms), Verdict::Poll);
  EXPECT_EQ(reset.judge(wall, video, t0 + 7s), Verdict::Accept);
}

}  // namespace
}  // namespace norva::sites::tiktok
