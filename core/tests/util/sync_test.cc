#include "util/sync.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/deadline.h"
#include "util/error.h"

namespace norva {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, NestingTakesTheEarlierAndNeverNeverExpires) {
  const Deadline outer = Deadline::in(50ms);
  EXPECT_EQ(Deadline::in(1h).capped_by(outer), outer);
  EXPECT_EQ(outer.capped_by(Deadline::never()), outer);
  EXPECT_TRUE(Deadline::in(0ms).expired());
  EXPECT_TRUE(Deadline::in(-5s).expired());
  EXPECT_EQ(Deadline::in(-5s).remaining(), Deadline::Clock::duration::zero());
  EXPECT_FALSE(Deadline::never().expired());
  EXPECT_TRUE(Deadline::never().is_never());
  EXPECT_TRUE(Deadline::in(std::chrono::hours::max()).is_never());  // saturates, no overflow
  EXPECT_LE(outer.remaining(), 50ms);
}

TEST(SleepTest, ReturnsFalseWhenStoppedTrueWhenElapsed) {
  EXPECT_TRUE(sleep_for(1ms, {}));
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(sleep_for(1h, already.get_token()));

  std::stop_source stop;
  auto sleeping = std::async(std::launch::async, [&] { return sleep_for(1h, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
}

TEST(SemaphoreTest, NeverExceedsPermitsUnderContention) {
  Semaphore semaphore(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = semaphore.acquire(Deadline::in(10s), {});
        ASSERT_TRUE(permit.has_value());
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  threads.clear();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(SemaphoreTest, PermitIsReturnedOnDestructionAndWaitsAreBounded) {
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_FALSE(semaphore.acquire(Deadline::in(10ms), {}).has_value());
  EXPECT_THAT([&] { semaphore.acquire_or_throw(Deadline::in(10ms), {}, "browser slot"); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("timed out waiting for browser slot")));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(semaphore.acquire_or_throw(Deadline::never(), stop.get_token(), "browser slot"), Cancelled);

  auto waiter = std::async(std::launch::async, [&] { return semaphore.acquire(Deadline::in(10s), {}).has_value(); });
  held.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(KeyedMutexTest, SameKeyExcludesOtherKeysDoNot) {
  KeyedMutex mutex;
  auto a = mutex.lock("run-a", Deadline::in(1s), {});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(mutex.try_lock("run-b").has_value());
  EXPECT_FALSE(mutex.try_lock("run-a").has_value());
  EXPECT_FALSE(mutex.lock("run-a", Deadline::in(10ms), {}).has_value());
  auto waiter = std::async(std::launch::async, [&] { return mutex.lock("run-a", Deadline::in(10s), {}).has_value(); });
  a.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(mutex.try_lock("run-a").has_value());  // the waiter's guard was released
}

}  // namespace
}  // namespace norva
