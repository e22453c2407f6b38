#include "sites/preview_video.h"

#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "agent/tools/notes_registry.h"
#include "sites/login_wait.h"
#include "sites/race.h"
#include "testing/test_env.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::sites {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr auto kRaceWait = std::chrono::seconds(15);

TEST(DownloadPermitTest, OnePermitForTheProcessHandedOnWhenItsHoldGoes) {
  DownloadPermit first = take_download_permit({});
  ASSERT_EQ(first.status, PermitStatus::Taken);

  // A waiter that is stopped leaves without the permit.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return take_download_permit(stop.get_token()).status; });
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(stopped.get(), PermitStatus::Stopped);

  // The next waiter gets it once the last copy of the hold goes.
  auto next = std::async(std::launch::async, [] { return take_download_permit({}); });
  EXPECT_EQ(next.wait_for(milliseconds(100)), std::future_status::timeout);
  DownloadPermit copy = first;
  first = {};
  EXPECT_EQ(next.wait_for(milliseconds(100)), std::future_status::timeout);
  copy = {};
  ASSERT_EQ(next.wait_for(kRaceWait), std::future_status::ready);
  EXPECT_EQ(next.get().status, PermitStatus::Taken);  // and given back at once

  // An installed source serves every taker until it is removed.
  set_download_permit_source([](std::stop_token) { return DownloadPermit{PermitStatus::Refused, nullptr}; });
  EXPECT_EQ(take_download_permit({}).status, PermitStatus::Refused);
  set_download_permit_source({});
  EXPECT_EQ(take_download_permit({}).status, PermitStatus::Taken);
}

TEST(BackgroundStaleTest, WaitEndsWhenTheRunIsReleasedOrAGenerationOvertakesIt) {
  norva::testing::TempDir run;
  const std::string run_key = run.path().string();

  const std::uint64_t generation = agent::next_notes_generation();
  std::stop_source stop;
  auto released = std::async(std::launch::async, [&] { return wait_background_cancelled(generation, run_key, {}); });
  auto stopped =
      std::async(std::launch::async, [&] { return wait_background_cancelled(generation, run_key, stop.get_token()); });
  EXPECT_EQ(released.wait_for(milliseconds(100)), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  agent::release_notes_key(run_key);
  ASSERT_EQ(released.wait_for(kRaceWait), std::future_status::ready);
  EXPECT_TRUE(released.get());

  // Another run's generation ends once a task start overtakes it; work of an
  // overtaken generation is stale from the start.
  const std::uint64_t other = agent::next_notes_generation();
  auto overtaken = std::async(std::launch::async, [&] { return wait_background_cancelled(other, "other-run", {}); });
  EXPECT_EQ(overtaken.wait_for(milliseconds(100)), std::future_status::timeout);
  agent::supersede_notes_generations();
  ASSERT_EQ(overtaken.wait_for(kRaceWait), std::future_status::ready);
  EXPECT_TRUE(overtaken.get());
  EXPECT_TRUE(wait_background_cancelled(other, "other-run", {}));
}

TEST(PreviewVideoMarksTest, ClearingRemovesStatusAndErrorKeepsSourcesAndAnnounces) {
  norva::testing::TempDir run;
  const agent::ToolContext context("run", run.path());
  context.persist_note_archive("dy:1", {{"note_id", "dy:1"},
                                        {"media",
                                         {{{"kind", "video"}, {"status", "loading"}},
                                          {{"kind", "video"}, {"src", "site_media/dy_1/video-1.mp4"},
                                           {"status", "failed"}, {"error", "video download failed"}}}}});
  auto updates = agent::subscribe_notes_updated();

  reset_archived_video_status(context, "dy:1", {{0, "https://a.test/0.mp4"}, {1, "https://a.test/1.mp4"}});
  const json media = context.note_archive()[0].second["media"];
  EXPECT_EQ(media[0], json({{"kind", "video"}}));
  EXPECT_EQ(media[1], json({{"kind", "video"}, {"src", "site_media/dy_1/video-1.mp4"}}));
  const auto message = updates.try_recv();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message.value, (agent::NotesUpdated{run.path().string(), "dy:1"}));

  // A note that is not archived is not announced.
  clear_preview_video_marks(context, "dy:2", {{0, "https://a.test/0.mp4"}});
  EXPECT_FALSE(updates.try_recv().ok());

  EXPECT_EQ(preview_video_path("a/b c", 0), "site_media/a_b_c/video.mp4");
  EXPECT_EQ(preview_video_path("abc", 2), "site_media/abc/video-2.mp4");
}

// A job whose permit is not given ends without downloading, and its videos do
// not stay "loading".
TEST(PreviewVideoJobTest, APermitStoppedOrRefusedClearsTheLoadingMarks) {
  for (const PermitStatus status : {PermitStatus::Stopped, PermitStatus::Refused}) {
    SCOPED_TRACE(static_cast<int>(status));
    norva::testing::TempDir run;
    const agent::ToolContext context("run", run.path());
    context.persist_note_archive("dy:1",
                                 {{"note_id", "dy:1"}, {"media", {{{"kind", "video"}, {"status", "loading"}}}}});
    set_download_permit_source([status](std::stop_token) { return DownloadPermit{status, nullptr}; });
    download_preview_videos(PreviewVideoJob{context, run.path().string(), agent::next_notes_generation(), nullptr,
                                            "dy:1", {{0, "https://a.test/0.mp4"}}, {"a.test"}, ""},
                            kNoStop);
    set_download_permit_source({});
    EXPECT_EQ(context.note_archive()[0].second["media"][0], json({{"kind", "video"}}));
  }
}

// A stop of the thread that runs a race reaches both branches, whose work
// ends on its own stop: the race ends with the first of them to end.
TEST(RaceTest, AStopOfItsRunnerEndsTheRaceThroughItsBranches) {
  const auto until_stopped = [](std::stop_token own) { return sleep_until(Deadline::in(kRaceWait * 2), own); };
  std::stop_source run;
  auto raced = std::async(std::launch::async, [&] {
    Race<bool, bool> race(until_stopped, until_stopped);
    return race.run(poll_race<bool, bool>, run.get_token());
  });
  run.request_stop();
  ASSERT_EQ(raced.wait_for(kRaceWait), std::future_status::ready);
  const std::variant<bool, bool> outcome = raced.get();
  EXPECT_FALSE(std::visit([](bool slept) { return slept; }, outcome)) << "a branch slept to its end";
}

TEST(LoginWaitRaceTest, TheFirstOfChangeAndDeadlineDecides) {
  {
    auto channel = make_change_channel();
    ChangeSender& sender = channel.first;
    ChangeReceiver& receiver = channel.second;
    std::jthread publisher([&sender] {
      sleep_for(milliseconds(50), {});
      sender.publish();
    });
    EXPECT_EQ(race_login_wait(receiver, Deadline::in(std::chrono::seconds(30)), kNoStop), LoginWaitRaceOutcome::Changed);
  }
  {
    auto channel = make_change_channel();
    ChangeReceiver receiver = channel.second;
    { auto gone = std::move(channel.first); }
    EXPECT_EQ(race_login_wait(receiver, Deadline::in(std::chrono::seconds(30)), kNoStop), LoginWaitRaceOutcome::Closed);
  }
  {
    auto [sender, receiver] = make_change_channel();
    EXPECT_EQ(race_login_wait(receiver, Deadline::in(milliseconds(50)), kNoStop), LoginWaitRaceOutcome::DeadlineReached);
    // The receiver is usable again after the race: a change made now is seen.
    sender.publish();
    EXPECT_EQ(race_login_wait(receiver, Deadline::in(std::chrono::seconds(30)), kNoStop), LoginWaitRaceOutcome::Changed);
  }
  {
    auto [sender, receiver] = make_change_channel();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(race_login_wait(receiver, Deadline::in(std::chrono::seconds(30)), stop.get_token()),
              LoginWaitRaceOutcome::Stopped);
  }
}

}  // namespace
}  // namespace norva::sites
