/*
 * Tests the shared state pieces. Reassigning a UI event receiver closes the queue it held. Copies
 * of an AppState share the same handles. Connection ids are consecutive and non-zero.
 */
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/connection_id.hpp"

namespace zorvik {
namespace {

TEST(UiEventQueueReplace, AssigningAnotherReceiverClosesTheOldQueue) {
  auto first = make_ui_event_queue();
  auto second = make_ui_event_queue();
  UiEventReceiver receiver = std::move(first.receiver);
  // Move-assigning the second receiver drops the first, which ends the first queue.
  receiver = std::move(second.receiver);
  // Nobody reads the first queue any more: its senders must not pile up events.
  EXPECT_FALSE(first.sender.send(UiEvent{UiEvent::ShowWindow{}}));
  EXPECT_TRUE(second.sender.send(UiEvent{UiEvent::ShowWindow{}}));
  EXPECT_TRUE(receiver.try_receive());
}

TEST(AppStateTest, ClonesShareEveryHandle) {
  testing::TempDir dir;
  std::optional<UiEventReceiver> ui_rx;
  auto state = make_app_state(std::make_shared<MockInjector>(),
                              std::make_shared<LatencyRecorder>(create_benchmark_csv(dir.path())), 4321, ui_rx);
  ASSERT_TRUE(ui_rx);
  EXPECT_EQ(state.port, 4321);
  EXPECT_EQ(state.pen_owner->load(), 0u);
  EXPECT_EQ(state.connection_count->load(), 0u);
  // The copy shares its pointers with the original, so a store made through the clone is seen
  // through state.
  const AppState clone = state;
  clone.pen_owner->store(9);
  EXPECT_EQ(state.pen_owner->load(), 9u);
  EXPECT_EQ(clone.injector.get(), state.injector.get());
  EXPECT_EQ(clone.monitor_tx.get(), state.monitor_tx.get());
  // send_ui of any copy reaches the receiver that make_app_state handed back through ui_rx.
  clone.send_ui(UiEvent{UiEvent::NoClient{}});
  EXPECT_TRUE(ui_rx->try_receive());
  // The receiver sees the end only when every clone is gone.
  state = AppState{};
  EXPECT_FALSE(ui_rx->receive_for(std::chrono::milliseconds(20)));
}

// Assumes no other thread takes an id between the two calls; otherwise b would not equal a + 1.
TEST(ConnectionIds, IncreaseByOneAndAreNeverZero) {
  const auto a = next_connection_id();
  const auto b = next_connection_id();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace zorvik
