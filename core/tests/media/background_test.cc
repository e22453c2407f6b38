#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/notes_registry.h"
#include "media/background/background.h"
#include "media/timing/stage_timings.h"
#include "util/crypto.h"
#include "util/stop.h"

namespace norva::media {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(StageTimingsTest, RendersTheDifferenceBetweenSnapshots) {
  StageTimings timings;
  record_stage_timing(timings, "download", 1s);
  record_stage_timing(timings, "download", 500ms);
  record_stage_timing(timings, "", 3s);
  const StageTimingsSnapshot baseline = timings.snapshot();
  EXPECT_EQ(StageTimings::to_json(baseline, timings.snapshot()), Json::object());

  record_stage_timing(timings, "download", 1s);
  record_stage_timing(timings, "download", 1s);
  record_stage_timing(timings, "download", 700ms);
  record_stage_timing(timings, "ocr_predict", 400us);
  record_stage_timing(timings, "vision_image", 0s);
  const Json rendered = StageTimings::to_json(baseline, timings.snapshot());
  EXPECT_EQ(rendered, Json::parse(R"({
    "download": {"count": 3, "total_s": 2.7, "avg_s": 0.9},
    "ocr_predict": {"count": 1, "total_s": 0.0, "avg_s": 0.0},
    "vision_image": {"count": 1, "total_s": 0.0, "avg_s": 0.0}})"));
  EXPECT_EQ(rendered.dump().find("\"\""), std::string::npos) << "the empty stage name recorded nothing";

  StageTimings half;
  record_stage_timing(half, "asr_transcribe", 500us);
  EXPECT_EQ(StageTimings::to_json({}, half.snapshot())["asr_transcribe"]["total_s"], 0.001);
}

TEST(StageTimingsTest, ABaselineAheadOfTheCurrentSnapshotCountsNothing) {
  StageTimingsSnapshot baseline;
  baseline.counts = {{"download", 5}, {"ocr_predict", 2}};
  baseline.totals = {{"download", 9.0}, {"ocr_predict", 1.0}};
  StageTimingsSnapshot current;
  current.counts = {{"download", 2}, {"ocr_predict", 1}};
  current.totals = {{"download", 1.0}, {"ocr_predict", 1.5}};
  EXPECT_EQ(StageTimings::to_json(baseline, current),
            Json::parse(R"({"ocr_predict": {"count": 0, "total_s": 0.5, "avg_s": 0.0}})"));
}

TEST(NotesSupersededWaitTest, StopsAtOnceForReleasedKeysAndOldGenerations) {
  const std::string key = "run-" + crypto::uuid_v4();
  const std::uint64_t generation = agent::next_notes_generation();
  agent::release_notes_key(key);
  NotesGenerationReceiver receiver;
  EXPECT_TRUE(wait_notes_superseded(key, receiver, generation, kNoStop));

  const std::uint64_t old_generation = agent::next_notes_generation();
  agent::supersede_notes_generations();
  NotesGenerationReceiver later;
  EXPECT_TRUE(wait_notes_superseded("run-" + crypto::uuid_v4(), later, old_generation, kNoStop));
}

TEST(NotesSupersededWaitTest, ReTestsOnEveryGenerationChange) {
  const std::string key = "run-" + crypto::uuid_v4();
  const std::uint64_t generation = agent::next_notes_generation();
  NotesGenerationReceiver receiver;
  std::atomic<bool> returned = false;
  std::stop_source stop;
  std::thread waiter([&] {
    EXPECT_TRUE(wait_notes_superseded(key, receiver, generation, stop.get_token()));
    returned = true;
  });
  // A newer generation alone does not supersede this one: the wait re-tests and goes on.
  agent::next_notes_generation();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  agent::release_notes_key(key);
  waiter.join();
  EXPECT_TRUE(returned);

  // A stop ends the wait without the work being superseded.
  NotesGenerationReceiver other;
  std::stop_source stopper;
  auto waited = std::async(std::launch::async, [&] {
    return wait_notes_superseded("run-" + crypto::uuid_v4(), other, agent::next_notes_generation(),
                                 stopper.get_token());
  });
  stopper.request_stop();
  EXPECT_FALSE(waited.get());
}

TEST(BackgroundDownloadGateTest, ServesWaitersInArrivalOrder) {
  auto held = BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::never(), kNoStop);
  ASSERT_TRUE(held);
  EXPECT_FALSE(background_download_gate().acquire(Deadline::in(20ms), kNoStop));

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::never(), kNoStop);
      ASSERT_TRUE(permit);
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each waiter queues before the next arrives.
    for (int n = 0; n < 2000 && BACKGROUND_DOWNLOAD_GATE().waiting() < static_cast<std::size_t>(i + 1); ++n) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(BACKGROUND_DOWNLOAD_GATE().waiting(), static_cast<std::size_t>(i + 1));
  }
  held->release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::in(1s), kNoStop)) << "every permit was given back";
}

TEST(BlockingMediaTaskTest, ResultsErrorsAndTaskFailures) {
  EXPECT_EQ(spawn_blocking_media([] { return 42; }, kNoStop), 42);
  try {
    spawn_blocking_media([]() -> int { throw Error("cause"); }, kNoStop);
    FAIL();
  } catch (const BlockingTaskFailed&) {
    FAIL() << "an Error is the work's own result";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cause");
  }
  EXPECT_THROW(spawn_blocking_media([]() -> int { throw std::runtime_error("boom"); }, kNoStop), BlockingTaskFailed);
}

TEST(NotesSupersededRaceTest, OvertakenWorkIsStoppedAndDropped) {
  const std::string key = "run-" + crypto::uuid_v4();
  const std::uint64_t generation = agent::next_notes_generation();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    agent::release_notes_key(key);
  });
  const auto result = race_notes_superseded(key, generation, [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    return 1;
  }, kNoStop);
  releaser.join();
  EXPECT_FALSE(result);

  const auto finished = race_notes_superseded("run-" + crypto::uuid_v4(), agent::next_notes_generation(),
                                              [](std::stop_token) { return 7; }, kNoStop);
  EXPECT_EQ(finished, 7);
}

}  // namespace
}  // namespace norva::media
