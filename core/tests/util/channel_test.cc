#include "util/channel.h"
#include "util/stop.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norva {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastTest, SubscriberSeesOnlyLaterItemsInOrder) {
  Broadcast<int> channel(8);
  channel.send(1);  // no receiver yet: dropped
  auto early = channel.subscribe();
  channel.send(2);
  auto late = channel.subscribe();
  channel.send(3);
  EXPECT_EQ(*early.recv(Deadline::in(1s), kNoStop).value, 2);
  EXPECT_EQ(*early.recv(Deadline::in(1s), kNoStop).value, 3);
  EXPECT_EQ(*late.recv(Deadline::in(1s), kNoStop).value, 3);
  EXPECT_EQ(late.try_recv().status, RecvStatus::TimedOut);
}

TEST(BroadcastTest, SlowReceiverIsToldItLaggedThenGetsOldestKept) {
  Broadcast<int> channel(3);
  auto slow = channel.subscribe();
  for (int i = 1; i <= 5; ++i) channel.send(i);
  const auto lagged = slow.recv(Deadline::in(1s), kNoStop);
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.lagged, 2u);
  for (int expected : {3, 4, 5}) EXPECT_EQ(*slow.recv(Deadline::in(1s), kNoStop).value, expected);
}

TEST(BroadcastTest, CloseDrainsThenReportsClosedAndWakesWaiters) {
  Broadcast<std::string> channel(4);
  auto rx = channel.subscribe();
  auto waiting = channel.subscribe();
  channel.send("last");
  auto second = channel.subscribe();
  auto blocked = std::async(std::launch::async, [&] { return second.recv(Deadline::in(10s), kNoStop).status; });
  channel.close();
  EXPECT_EQ(*rx.recv(Deadline::in(1s), kNoStop).value, "last");
  EXPECT_EQ(rx.recv(Deadline::in(1s), kNoStop).status, RecvStatus::Closed);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), RecvStatus::Closed);
  EXPECT_EQ(channel.send("after"), 0u);
}

TEST(BroadcastTest, WaitEndsAtDeadlineOrStop) {
  Broadcast<int> channel(2);
  auto rx = channel.subscribe();
  EXPECT_EQ(rx.recv(Deadline::in(20ms), kNoStop).status, RecvStatus::TimedOut);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return rx.recv(Deadline::never(), stop.get_token()).status; });
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), RecvStatus::Stopped);
}

TEST(BroadcastTest, ReceiverCountFollowsSubscribersLifetime) {
  Broadcast<int> channel(2);
  {
    auto a = channel.subscribe();
    auto b = std::move(a);
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_EQ(channel.send(1), 1u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(BoundedChannelTest, SendWaitsForRoomAndReceiversGetEveryItemOnce) {
  BoundedChannel<int> channel(2);
  constexpr int kPerProducer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&channel, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(channel.send(p * kPerProducer + i, Deadline::in(10s), kNoStop), SendStatus::Ok);
    });
  }
  std::vector<int> seen(3 * kPerProducer, 0);
  for (int i = 0; i < 3 * kPerProducer; ++i) {
    auto got = channel.recv(Deadline::in(10s), kNoStop);
    ASSERT_TRUE(got.ok());
    ++seen[*got.value];
  }
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(BoundedChannelTest, FullClosedTimedOutAndStopped) {
  BoundedChannel<int> channel(1);
  EXPECT_EQ(channel.try_send(1), SendStatus::Ok);
  EXPECT_EQ(channel.try_send(2), SendStatus::Full);
  EXPECT_EQ(channel.send(2, Deadline::in(10ms), kNoStop), SendStatus::TimedOut);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(channel.send(2, Deadline::never(), stop.get_token()), SendStatus::Stopped);
  channel.close();
  EXPECT_EQ(channel.try_send(3), SendStatus::Closed);
  EXPECT_EQ(*channel.recv(Deadline::in(1s), kNoStop).value, 1);  // queued items survive close
  EXPECT_EQ(channel.recv(Deadline::in(1s), kNoStop).status, RecvStatus::Closed);
}

TEST(BoundedChannelTest, CloseWakesBlockedSender) {
  BoundedChannel<int> channel(1);
  ASSERT_EQ(channel.try_send(1), SendStatus::Ok);
  auto sending = std::async(std::launch::async, [&] { return channel.send(2, Deadline::in(10s), kNoStop); });
  channel.close();
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sending.get(), SendStatus::Closed);
}

TEST(OneShotTest, DeliversOnceAcrossThreads) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::jthread sender([tx = std::move(tx)]() mutable { tx.send("reply"); });
  auto got = rx.recv(Deadline::in(10s), kNoStop);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "reply");
  EXPECT_EQ(rx.recv(Deadline::in(1s), kNoStop).status, RecvStatus::Closed);
}

TEST(OneShotTest, DroppedSenderClosesAndUnsentTimesOut) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.recv(Deadline::in(10ms), kNoStop).status, RecvStatus::TimedOut);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(Deadline::in(1s), kNoStop).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace norva
