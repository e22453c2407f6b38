#include "util/work_threads.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "util/deadline.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva {
namespace {

using namespace std::chrono_literals;

// Shutdown stops the work still running and returns once it has ended; work
// started afterwards is refused.
TEST(WorkThreadsTest, StopAndJoinEndsRunningWorkAndRefusesMore) {
  WorkThreads threads;
  std::atomic<bool> quick_done = false;
  ASSERT_TRUE(threads.start([&](std::stop_token) { quick_done = true; }));
  const Deadline deadline = Deadline::in(20s);
  while (!quick_done && !deadline.expired()) sleep_for(5ms, kNoStop);
  ASSERT_TRUE(quick_done);

  std::atomic<int> stopped = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      if (!sleep_for(1h, stop)) ++stopped;
    }));
  }
  threads.stop_and_join();
  EXPECT_EQ(stopped.load(), 2) << "stop_and_join returned before the work ended";
  EXPECT_EQ(threads.size(), 0u);
  bool ran = false;
  EXPECT_FALSE(threads.start([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace norva
