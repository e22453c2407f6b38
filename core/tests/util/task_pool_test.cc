#include "util/task_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "util/channel.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolTest, SubmitReturnsResultsAndCarriesExceptions) {
  TaskPool pool(2);
  auto value = pool.submit([] { return 41 + 1; });
  auto failing = pool.submit([]() -> int { throw Error("tool failed"); });
  ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(value.get(), 42);
  ASSERT_EQ(failing.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(failing.get(), Error);
}

TEST(TaskPoolTest, RunsWorkConcurrently) {
  TaskPool pool(2);
  // Both tasks must be inside at once to meet, or each waits out its deadline.
  BoundedChannel<int> a_to_b(1), b_to_a(1);
  auto a = pool.submit([=]() mutable {
    a_to_b.try_send(1);
    return b_to_a.recv(Deadline::in(10s), kNoStop).ok();
  });
  auto b = pool.submit([=]() mutable {
    b_to_a.try_send(1);
    return a_to_b.recv(Deadline::in(10s), kNoStop).ok();
  });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(TaskPoolTest, DestructionStopsRunningWorkAndDropsQueuedWork) {
  std::future<bool> running;
  std::future<int> queued;
  std::atomic<bool> spawned_ran{false};
  {
    TaskPool pool(1);
    auto [started_tx, started_rx] = make_oneshot<bool>();
    running = pool.submit([tx = std::move(started_tx)](std::stop_token stop) mutable {
      tx.send(true);
      return sleep_for(1h, stop);  // false once the pool stops it
    });
    queued = pool.submit([] { return 1; });
    ASSERT_TRUE(started_rx.recv(Deadline::in(10s), kNoStop).ok());
    pool.spawn([&] { spawned_ran = true; });
  }
  EXPECT_FALSE(running.get());
  try {
    queued.get();
    ADD_FAILURE() << "queued work ran after destruction began";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_FALSE(spawned_ran.load());
}

TEST(TaskPoolTest, SpawnedFailureDoesNotKillTheWorker) {
  TaskPool pool(1);
  pool.spawn([]() { throw std::runtime_error("boom"); });
  auto after = pool.submit([] { return true; });
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(after.get());
}

}  // namespace
}  // namespace norva
