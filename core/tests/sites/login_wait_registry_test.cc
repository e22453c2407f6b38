#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sites/login_wait.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

// A membership that outlived its entry (the entry was removed and a new one
// made under the same key) leaves without touching the new entry.
TEST(LoginWaitMembershipTest, AHandleOfARemovedEntryLeavesItsSuccessorAlone) {
  const std::string key = "login-wait-successor";
  std::optional<LoginWaitRegistration> first(login_wait_lock(key));
  const std::uint64_t first_id = first->entry_id();
  ChangeReceiver stale_view = first->changes().subscribe();
  first.reset();
  ASSERT_EQ(login_waiters(key), 0u);

  auto successor = login_wait_lock(key);
  ASSERT_NE(successor.entry_id(), first_id);
  {
    LoginWaitRegistration stale(key, stale_view, first_id);
  }
  EXPECT_EQ(login_waiters(key), 1u);
  // The successor's channel is still open: only its own sender can close it.
  EXPECT_EQ(login_wait_tick(successor.changes(), Deadline::in(std::chrono::milliseconds(10)), kNoStop),
            ChangeStatus::TimedOut);
}

// Joins and leaves from many threads at once, on one key and on keys of their
// own, leave nothing behind, and every thread's entry ids only grow.
TEST(LoginWaitMembershipTest, EightRacingThreadsLeaveTheRegistryEmpty) {
  const std::string shared = "login-wait-race";
  std::vector<std::thread> threads;
  std::vector<int> ids_grew(8, 1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = shared + "-" + std::to_string(t);
      std::uint64_t last_own = 0;
      for (int i = 0; i < 300; ++i) {
        auto a = login_wait_lock(shared);
        auto b = login_wait_lock(own);
        if (b.entry_id() <= last_own) ids_grew[t] = 0;
        last_own = b.entry_id();
        if (i % 3 == 0) {
          auto c = login_wait_lock(shared);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(login_waiters(shared), 0u);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(login_waiters(shared + "-" + std::to_string(t)), 0u) << t;
    EXPECT_EQ(ids_grew[t], 1) << t;
  }
  // After the storm the key starts over with a fresh entry.
  auto again = login_wait_lock(shared);
  EXPECT_EQ(login_waiters(shared), 1u);
}

// A watch hears each wait under its key once, when the wait first pauses,
// with the waiting site; waits under other keys, and waits after the watch
// ended, are not its.
TEST(LoginWaitWatchTest, EachWaitUnderTheKeyIsAnnouncedOnceAtItsFirstPause) {
  const std::string key = "login-wait-watched";
  std::vector<std::string> heard;
  std::optional<LoginWaitWatch> watch;
  watch.emplace(key, [&](std::string_view site) { heard.emplace_back(site); });
  const auto pause = [](LoginWaitRegistration& wait) { wait.pause(Deadline::in(std::chrono::milliseconds(1)), {}); };

  auto tiktok = login_wait_lock(key, "tiktok");
  EXPECT_TRUE(heard.empty());  // joined, not yet waiting
  pause(tiktok);
  pause(tiktok);
  auto x = login_wait_lock(key, "x");
  pause(x);
  auto elsewhere = login_wait_lock(key + "-other", "xhs");
  pause(elsewhere);
  EXPECT_EQ(heard, (std::vector<std::string>{"tiktok", "x"}));

  watch.reset();
  auto later = login_wait_lock(key, "dy");
  pause(later);
  EXPECT_EQ(heard.size(), 2u);
}

// A wait that asked for a sign-in is heard again when it ends, with its site
// and the model's call, however it ends and once (a moved registration ends
// once); a wait that never paused is heard neither time.
TEST(LoginWaitWatchTest, AnAnnouncedWaitIsHeardEndingOnceWithItsCall) {
  const std::string key = "login-wait-ends";
  std::vector<std::string> heard;
  const auto note = [&](const char* what) {
    return [&heard, what](const LoginWaitCall& call) {
      heard.push_back(fmt::format("{} {} {}", what, call.site, call.call_id));
    };
  };
  LoginWaitWatch watch(key, note("wait"), note("end"));
  const auto pause = [](LoginWaitRegistration& wait) { wait.pause(Deadline::in(std::chrono::milliseconds(1)), {}); };
  {
    auto signed_in = login_wait_lock(key, "x", "call_x");  // found the site signed in: never paused
    auto tiktok = login_wait_lock(key, "tiktok", "call_tt");
    pause(tiktok);
    std::optional<LoginWaitRegistration> moved;
    moved.emplace(std::move(tiktok));
    pause(*moved);
    EXPECT_EQ(heard, std::vector<std::string>{"wait tiktok call_tt"});
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"wait tiktok call_tt", "end tiktok call_tt"}));
}

// The end says how the wait ended: as the wait said, else stopped (an
// error or a stop unwound it).
TEST(LoginWaitWatchTest, AnEndSaysHowTheWaitEnded) {
  const std::string key = "login-wait-outcomes";
  std::vector<LoginWaitEnd> ends;
  LoginWaitWatch watch(
      key, [](const LoginWaitCall&) {}, [&](const LoginWaitCall& call) { ends.push_back(call.outcome); });
  for (const auto told : {std::optional(LoginWaitEnd::SignedIn), std::optional(LoginWaitEnd::TimedOut),
                          std::optional<LoginWaitEnd>()}) {
    auto wait = login_wait_lock(key, "xhs", "call");
    wait.pause(Deadline::in(std::chrono::milliseconds(1)), {});
    if (told) wait.ended(*told);
  }
  EXPECT_EQ(ends, (std::vector<LoginWaitEnd>{LoginWaitEnd::SignedIn, LoginWaitEnd::TimedOut, LoginWaitEnd::Stopped}));
}

}  // namespace
}  // namespace norva::sites
