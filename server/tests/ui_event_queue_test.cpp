/*
 * Checks the UiEvent queue built by make_ui_event_queue, whose sender end is copied and moved
 * freely while one receiver consumes. The tests cover send order, a send failing once the receiver
 * is gone, a receive ending once every sender copy is gone, a timed receive giving up, and
 * per-sender order under four concurrent sending threads.
 */
#include "zorvik/server/ui_event_queue.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(UiEventQueue, EventsArriveInSendOrder) {
  auto queue = make_ui_event_queue();
  EXPECT_TRUE(queue.sender.send(UiEvent{UiEvent::MonitorSelected{1}}));
  EXPECT_TRUE(queue.sender.send(UiEvent{UiEvent::ShowWindow{}}));
  auto first = queue.receiver.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<UiEvent::MonitorSelected>(first->value));
  EXPECT_EQ(std::get<UiEvent::MonitorSelected>(first->value).index, 1);
  auto second = queue.receiver.receive_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<UiEvent::ShowWindow>(second->value));
  EXPECT_FALSE(queue.receiver.try_receive());
}

TEST(UiEventQueue, SendFailsOnceTheReceiverIsDropped) {
  auto queue = make_ui_event_queue();
  UiEventSender sender = queue.sender;
  { UiEventReceiver gone = std::move(queue.receiver); }
  EXPECT_FALSE(sender.send(UiEvent{UiEvent::NoClient{}}));
}

TEST(UiEventQueue, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto queue = make_ui_event_queue();
  UiEventReceiver receiver = std::move(queue.receiver);
  {
    UiEventSender copy = queue.sender;
    copy.send(UiEvent{UiEvent::NoClient{}});
    // Both copies and the moved-from queue.sender end here, so no sender remains; the NoClient
    // sent above stays queued for the receiver.
    UiEventSender moved = std::move(queue.sender);
  }
  EXPECT_TRUE(receiver.receive());
  EXPECT_FALSE(receiver.receive());  // returns instead of blocking forever
}

TEST(UiEventQueue, TimedReceiveGivesUpWhenNothingComes) {
  auto queue = make_ui_event_queue();
  EXPECT_FALSE(queue.receiver.receive_for(std::chrono::milliseconds(20)));
}

TEST(UiEventQueue, ManySendersOneReceiver) {
  auto queue = make_ui_event_queue();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own sender copy; thread t sends the values t*1000 through
    // t*1000+999.
    threads.emplace_back([sender = queue.sender, t] {
      for (int i = 0; i < kEach; ++i) sender.send(UiEvent{UiEvent::MonitorSelected{t * kEach + i}});
    });
  }
  std::vector<int> last(kThreads, -1);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto event = queue.receiver.receive_for(std::chrono::seconds(10));
    ASSERT_TRUE(event);
    int value = std::get<UiEvent::MonitorSelected>(event->value).index;
    // Integer division recovers the sending thread: value 2345 came from thread 2.
    int thread = value / kEach;
    EXPECT_GT(value, last[thread]);  // per-sender order holds
    last[thread] = value;
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace zorvik
