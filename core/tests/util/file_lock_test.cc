#include "util/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::fs {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(FileLockTest, CreatesPrivateLockFileAndExcludesUntilReleased) {
  testing::TempDir dir;
  const auto path = dir.path() / "locks" / "tasks.lock";
  std::optional<FileLock> first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Same process, same thread: a second descriptor still conflicts (flock).
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());

  FileLock moved = std::move(*first);
  first.reset();  // the moved-from object must not release the lock
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  moved.release();
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLockTest, TimeoutAndStopEndTheWait) {
  testing::TempDir dir;
  const auto path = dir.path() / "x.lock";
  FileLock held = FileLock::acquire(path, std::nullopt, kNoStop);
  EXPECT_THAT([&] { FileLock::acquire(path, 30ms, kNoStop); },
              ThrowsMessage<Error>(StrEq("timed out waiting for lock " + path.string())));

  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { FileLock::acquire(path, std::nullopt, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(waiter.get(), Cancelled);
}

TEST(FileLockTest, ThreadsOfOneProcessTakeTurns) {
  testing::TempDir dir;
  const auto path = dir.path() / "counter.lock";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        FileLock lock = FileLock::acquire(path, 10s, kNoStop);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(overlaps.load(), 0);
}

// The holder is another process; its death (not a clean release) frees the lock.
TEST(FileLockTest, AnotherProcessHoldsUntilItExits) {
  testing::TempDir dir;
  const auto path = dir.path() / "shared.lock";
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileLock lock = FileLock::acquire(path, 10s, kNoStop);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_NO_THROW(FileLock::acquire(path, 10s, kNoStop));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace norva::fs
