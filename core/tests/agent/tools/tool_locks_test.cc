#include "agent/tools/tool_locks.h"
#include "util/stop.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using namespace std::chrono_literals;

TEST(KeyedToolLockTest, SameKeySharesOneMutexForTheProcessLifetime) {
  const auto a = keyed_tool_lock("xhs", "search");
  EXPECT_EQ(a, keyed_tool_lock("xhs", "search"));
  EXPECT_NE(a, keyed_tool_lock("x", "search"));
  // The key is "<scope>:<name>", so a colon in the scope can collide.
  EXPECT_EQ(keyed_tool_lock("a:b", "c"), keyed_tool_lock("a", "b:c"));
  const ToolMutex* raw = keyed_tool_lock("kept", "entry").get();
  EXPECT_EQ(keyed_tool_lock("kept", "entry").get(), raw);
  EXPECT_EQ(override_lock("xhs", "search"), a);
}

TEST(KeyedToolLockTest, HoldersOfOneKeyRunOneAfterTheOther) {
  auto lock = keyed_tool_lock("serial", "tool");
  auto guard = lock->lock(Deadline::in(5s), kNoStop);
  ASSERT_TRUE(guard);

  // Another key is never blocked by this one.
  EXPECT_TRUE(keyed_tool_lock("serial", "other")->try_lock());

  std::promise<void> acquired;
  std::jthread waiter([&] {
    auto second = keyed_tool_lock("serial", "tool")->lock(Deadline::in(10s), kNoStop);
    if (second) acquired.set_value();
  });
  auto acquired_future = acquired.get_future();
  EXPECT_EQ(acquired_future.wait_for(50ms), std::future_status::timeout);
  guard.reset();
  EXPECT_EQ(acquired_future.wait_for(10s), std::future_status::ready);
}

TEST(KeyedToolLockTest, WaitEndsAtTheDeadlineOrOnStop) {
  auto lock = keyed_tool_lock("bounded", "tool");
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(lock->lock(Deadline::in(10ms), kNoStop));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(lock->lock(Deadline::in(10s), stop.get_token()));
}

}  // namespace
}  // namespace norva::agent
