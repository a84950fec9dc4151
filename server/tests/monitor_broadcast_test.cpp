/*
 * Tests MonitorBroadcast, a channel that create hands out as a pointer. subscribe returns
 * receivers, and each one gets, in order, every value sent after it subscribed. send reports how
 * many receivers the value reached, and try_receive answers Value, Empty or Lagged. Each receiver
 * holds a bounded backlog: after 20 sends it reports 4 lost values and then continues from 4,
 * while exactly 16 unread values are not a lag. A notify callback runs on send until it is cleared
 * or its receiver is destroyed; the last tests exercise this from several threads.
 */
#include "zorvik/server/monitor_broadcast.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using Kind = MonitorReceiver::Received::Kind;

TEST(MonitorBroadcast, ValueSentWithoutReceiversIsDiscarded) {
  auto channel = MonitorBroadcast::create();
  // With no subscriber the value reaches no one and is not stored for later subscribers.
  EXPECT_EQ(channel->send(3), 0u);
  auto receiver = channel->subscribe();
  EXPECT_EQ(receiver.try_receive().kind, Kind::Empty);
}

TEST(MonitorBroadcast, EveryReceiverSeesEveryValueInOrder) {
  auto channel = MonitorBroadcast::create();
  auto a = channel->subscribe();
  auto b = channel->subscribe();
  EXPECT_EQ(channel->send(1), 2u);
  EXPECT_EQ(channel->send(2), 2u);
  for (auto* r : {&a, &b}) {
    auto first = r->try_receive();
    ASSERT_EQ(first.kind, Kind::Value);
    EXPECT_EQ(first.value, 1);
    auto second = r->try_receive();
    ASSERT_EQ(second.kind, Kind::Value);
    EXPECT_EQ(second.value, 2);
    EXPECT_EQ(r->try_receive().kind, Kind::Empty);
  }
}

TEST(MonitorBroadcast, LateSubscriberSeesOnlyLaterValues) {
  auto channel = MonitorBroadcast::create();
  auto early = channel->subscribe();
  channel->send(5);
  auto late = channel->subscribe();
  EXPECT_EQ(late.try_receive().kind, Kind::Empty);
  channel->send(6);
  auto got = late.try_receive();
  ASSERT_EQ(got.kind, Kind::Value);
  EXPECT_EQ(got.value, 6);
}

TEST(MonitorBroadcast, LaggingReceiverLosesOldestAndContinuesWithOldestHeld) {
  auto channel = MonitorBroadcast::create();
  auto receiver = channel->subscribe();
  for (int i = 0; i < 20; ++i) channel->send(i);
  auto lag = receiver.try_receive();
  ASSERT_EQ(lag.kind, Kind::Lagged);
  // Twenty values were sent while 16 can be held: values 0 to 3 are lost, the lag reports 4, and
  // reading resumes at 4.
  EXPECT_EQ(lag.skipped, 4u);
  for (int expected = 4; expected < 20; ++expected) {
    auto got = receiver.try_receive();
    ASSERT_EQ(got.kind, Kind::Value);
    EXPECT_EQ(got.value, expected);
  }
  EXPECT_EQ(receiver.try_receive().kind, Kind::Empty);
}

TEST(MonitorBroadcast, ExactlyCapacityBehindIsNotALag) {
  auto channel = MonitorBroadcast::create();
  auto receiver = channel->subscribe();
  // Sixteen values fill the backlog exactly, so nothing is lost and the first read still returns
  // 0.
  for (int i = 0; i < 16; ++i) channel->send(i);
  auto got = receiver.try_receive();
  ASSERT_EQ(got.kind, Kind::Value);
  EXPECT_EQ(got.value, 0);
}

TEST(MonitorBroadcast, NotifyRunsOnSendAndStopsAfterReceiverIsGone) {
  auto channel = MonitorBroadcast::create();
  std::atomic<int> calls{0};
  {
    auto receiver = channel->subscribe();
    receiver.set_notify([&] { ++calls; });
    channel->send(1);
    EXPECT_EQ(calls.load(), 1);
  }
  // The receiver unsubscribed when it left scope, so send reaches none and its notify no longer
  // runs.
  EXPECT_EQ(channel->send(2), 0u);
  EXPECT_EQ(calls.load(), 1);
}

// Four threads send, receive and replace their notify at the same time. The final send returning 0
// shows that every receiver left the channel when its thread ended.
TEST(MonitorBroadcast, ConcurrentSendersAndSubscribersStayConsistent) {
  auto channel = MonitorBroadcast::create();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto receiver = channel->subscribe();
      receiver.set_notify([] {});
      for (int i = 0; i < 2000; ++i) {
        // t * 10000 keeps each thread's values distinct from the other threads' values.
        channel->send(t * 10000 + i);
        receiver.try_receive();
        if (i % 100 == 0) receiver.set_notify([] {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop = true;
  EXPECT_EQ(channel->send(0), 0u);
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// A notify cleared while another thread is sending must not run after set_notify(nullptr) has
// returned.
TEST(MonitorBroadcast, ClearedNotifyIsNeverCalledAfterwards) {
  auto channel = MonitorBroadcast::create();
  auto receiver = channel->subscribe();
  std::atomic<bool> cleared{false};
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
  receiver.set_notify([&] {
    ++calls;
    if (cleared.load()) ++late_calls;
  });
  std::thread sender([&] {
    for (int i = 0; i < 20000; ++i) channel->send(i);
  });
  // Cleared while the sender is under way: once it has notified at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  receiver.set_notify(nullptr);
  // cleared is set only after set_notify(nullptr) returns, so any call that sees it set ran after
  // the clear.
  cleared = true;
  sender.join();
  EXPECT_EQ(late_calls.load(), 0);
}

}  // namespace
}  // namespace zorvik
