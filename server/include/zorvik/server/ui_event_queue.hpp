#pragma once
// The unbounded many-sender, one-receiver queue of UiEvents. Sending never
// waits for the consumer; once the receiver is gone, sends fail and drop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "zorvik/server/ui_event.hpp"

namespace zorvik {

namespace detail {
struct UiEventChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<UiEvent> events;
  bool receiver_alive = true;
  std::size_t senders = 0;
};
}  // namespace detail

class UiEventSender {
 public:
  explicit UiEventSender(std::shared_ptr<detail::UiEventChannel> channel);
  UiEventSender(const UiEventSender& other);
  UiEventSender& operator=(const UiEventSender& other);
  UiEventSender(UiEventSender&& other) noexcept;
  UiEventSender& operator=(UiEventSender&& other) noexcept;
  ~UiEventSender();

  // False when the receiver has been dropped; the event is then discarded.
  bool send(UiEvent event) const;

 private:
  void release();
  std::shared_ptr<detail::UiEventChannel> channel_;
};

class UiEventReceiver {
 public:
  explicit UiEventReceiver(std::shared_ptr<detail::UiEventChannel> channel);
  UiEventReceiver(UiEventReceiver&&) noexcept = default;
  // Closes the queue this receiver held before taking the other one.
  UiEventReceiver& operator=(UiEventReceiver&& other) noexcept;
  ~UiEventReceiver();

  // Blocks until an event arrives; nothing once every sender is gone and the queue is empty.
  std::optional<UiEvent> receive();
  // As receive, but gives up after the timeout.
  std::optional<UiEvent> receive_for(std::chrono::milliseconds timeout);
  std::optional<UiEvent> try_receive();

 private:
  void close();
  std::shared_ptr<detail::UiEventChannel> channel_;
};

struct UiEventQueue {
  UiEventSender sender;
  UiEventReceiver receiver;
};

UiEventQueue make_ui_event_queue();

}  // namespace zorvik
