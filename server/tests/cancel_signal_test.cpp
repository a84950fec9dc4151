// The one-shot cancel signal between the USB watcher and a device's sessions.
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "zorvik/server/cancel_signal.hpp"

namespace zorvik::testing {
namespace {

TEST(CancelSignal, DroppingTheSenderWakesEachSubscriberOnce) {
  auto [sender, receiver] = make_cancel_signal();
  auto held = std::make_optional(std::move(sender));
  int wakes = 0;
  auto subscription = receiver.subscribe([&] { ++wakes; });
  EXPECT_FALSE(receiver.fired());
  held.reset();
  EXPECT_TRUE(receiver.fired());
  EXPECT_EQ(wakes, 1);
  int late = 0;
  auto after = receiver.subscribe([&] { ++late; });
  EXPECT_EQ(late, 1) << "a subscription made after the signal fired wakes at once";
}

TEST(CancelSignal, ADroppedSubscriptionIsNeverWoken) {
  auto [sender, receiver] = make_cancel_signal();
  auto held = std::make_optional(std::move(sender));
  int wakes = 0;
  auto subscription = receiver.subscribe([&] { ++wakes; });
  subscription.reset();
  held.reset();
  EXPECT_EQ(wakes, 0);
}

// Whichever end lets go of the signal's state last frees it, with the lock
// on its mutex released first (a mutex freed while held is reported by
// ThreadSanitizer as a use after free in the unlock).
TEST(CancelSignal, TheLastEndToLetGoFreesTheStateAfterUnlocking) {
  enum class Last { Sender, SenderReassigned, Subscription };
  for (const Last last : {Last::Sender, Last::SenderReassigned, Last::Subscription}) {
    SCOPED_TRACE(static_cast<int>(last));
    auto [sender, receiver] = make_cancel_signal();
    std::optional<CancelSender> held(std::move(sender));
    std::optional<CancelReceiver> listening(std::move(receiver));
    std::weak_ptr<int> token_alive;
    auto token = std::make_shared<int>(0);
    token_alive = token;
    auto subscription = listening->subscribe([token] {});
    token.reset();
    switch (last) {
      case Last::Sender:
        subscription.reset();
        listening.reset();
        held.reset();
        break;
      case Last::SenderReassigned: {
        subscription.reset();
        listening.reset();
        auto [other, other_receiver] = make_cancel_signal();
        *held = std::move(other);  // fires the old signal, whose state it held alone
        break;
      }
      case Last::Subscription:
        listening.reset();
        held.reset();
        subscription.reset();
        break;
    }
    EXPECT_TRUE(token_alive.expired()) << "the state and its wakers are freed";
  }
}

// Fired on one thread while another thread subscribes and lets go: each
// subscriber is woken at most once, and nothing is touched after it is freed.
TEST(CancelSignal, FiringRacesWithSubscribersOnAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    auto [sender, receiver] = make_cancel_signal();
    std::optional<CancelSender> held(std::move(sender));
    std::thread subscriber([receiver = std::move(receiver)]() mutable {
      int wakes = 0;
      for (int i = 0; i < 5; ++i) {
        auto subscription = receiver.subscribe([&wakes] { ++wakes; });
      }
      EXPECT_LE(wakes, 5);
    });
    held.reset();
    subscriber.join();
  }
}

}  // namespace
}  // namespace zorvik::testing
