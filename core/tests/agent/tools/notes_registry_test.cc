#include "agent/tools/notes_registry.h"
#include "util/stop.h"

#include <atomic>
#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using namespace std::chrono_literals;

TEST(NotesRegistryTest, SupersedingOvertakesEveryEarlierGeneration) {
  NotesRegistry registry;
  const std::uint64_t a = registry.next_generation();
  const std::uint64_t b = registry.next_generation();
  EXPECT_FALSE(registry.work_overtaken(a, "/runs/1"));
  registry.supersede_generations();
  const std::uint64_t fresh = registry.next_generation();
  EXPECT_TRUE(registry.work_overtaken(a, "/runs/1"));
  EXPECT_TRUE(registry.work_overtaken(b, "/runs/1"));
  EXPECT_FALSE(registry.work_overtaken(fresh, "/runs/1"));
  EXPECT_GT(fresh, b);
}

TEST(NotesRegistryTest, ReleasedKeysStopTheirRunAndOnlyThe512NewestAreKept) {
  NotesRegistry registry;
  const std::uint64_t generation = registry.next_generation();
  const std::uint64_t before = registry.current_generation();
  registry.release_key("   ");
  EXPECT_EQ(registry.current_generation(), before);  // blank: nothing at all

  registry.release_key("  /runs/first ");
  EXPECT_EQ(registry.current_generation(), before + 1);
  EXPECT_TRUE(registry.work_overtaken(generation, "/runs/first"));
  EXPECT_FALSE(registry.work_overtaken(generation, "/runs/other"));
  registry.release_key("/runs/first");  // already held: keeps its place

  for (int i = 0; i < 511; ++i) registry.release_key(fmt::format("/runs/{}", i));
  EXPECT_TRUE(registry.work_overtaken(generation, "/runs/first"));
  registry.release_key("/runs/513th");
  EXPECT_FALSE(registry.work_overtaken(generation, "/runs/first"));
  EXPECT_TRUE(registry.work_overtaken(generation, "/runs/0"));
}

TEST(NotesRegistryTest, OneOfTwoCompetingThreadsClaimsEachKey) {
  NotesRegistry registry;
  constexpr int kKeys = 200;
  std::atomic<int> claims[2] = {0, 0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kKeys; ++i) {
          if (registry.claim_key(7, "/runs/a", fmt::format("note-{}", i))) ++claims[t];
        }
      });
    }
  }
  EXPECT_EQ(claims[0] + claims[1], kKeys);

  const auto key = registry.claim_key(8, "/runs/a", "note-0");
  ASSERT_TRUE(key);  // another generation is an independent claim
  EXPECT_EQ(*key, std::string("8\0/runs/a\0note-0", 16));
  EXPECT_FALSE(registry.claim_key(8, "/runs/a", "note-0"));
  registry.unclaim_key(*key);
  EXPECT_TRUE(registry.claim_key(8, "/runs/a", "note-0"));
}

TEST(NotesRegistryTest, WaitersWakeOnEveryGenerationChange) {
  NotesRegistry registry;
  const std::uint64_t seen = registry.next_generation();
  std::optional<std::uint64_t> woke;
  std::jthread waiter([&] { woke = registry.wait_generation_change(seen, Deadline::in(10s), kNoStop); });
  registry.release_key("/runs/x");
  waiter.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, seen + 1);
  EXPECT_FALSE(registry.wait_generation_change(*woke, Deadline::in(1ms), kNoStop));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(registry.wait_generation_change(*woke, Deadline::in(10s), stop.get_token()));
}

TEST(NotesRegistryTest, UpdatesReachEverySubscriberAndASlowOneIsToldItLagged) {
  NotesRegistry registry;
  registry.send_updated({"/runs/a", "lost"});  // no subscriber: dropped
  auto reader = registry.subscribe_updated();
  auto slow = registry.subscribe_updated();

  registry.send_updated({"/runs/a", "n0"});
  const auto first = reader.recv(Deadline::in(10s), kNoStop);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first.value, (NotesUpdated{"/runs/a", "n0"}));

  for (std::size_t i = 1; i < NotesRegistry::kBroadcastCapacity + 10; ++i) {
    registry.send_updated({"/runs/a", fmt::format("n{}", i)});
  }
  const auto lagged = slow.recv(Deadline::in(10s), kNoStop);
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.lagged, 10u);
  const auto next = slow.recv(Deadline::in(10s), kNoStop);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next.value, (NotesUpdated{"/runs/a", "n10"}));
}

TEST(NotesRegistryTest, ProcessWideFunctionsShareOneRegistry) {
  auto receiver = subscribe_notes_updated();
  supersede_notes_generations();
  const std::uint64_t generation = next_notes_generation();
  // The registry outlives the test: a run of its own, so that a run the
  // registry released before (this test, repeated) is not this one.
  const std::string run = fmt::format("/runs/global-{}", generation);
  EXPECT_FALSE(notes_work_overtaken(generation, run));
  release_notes_key(run);
  EXPECT_TRUE(notes_work_overtaken(generation, run));
  const auto key = claim_notes_key(generation, run, "n");
  ASSERT_TRUE(key);
  unclaim_notes_key(*key);
  send_notes_updated({run, "n"});
  const auto received = receiver.recv(Deadline::in(10s), kNoStop);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->run_dir, run);
  EXPECT_EQ(received.value->note_id, "n");
}

}  // namespace
}  // namespace norva::agent
