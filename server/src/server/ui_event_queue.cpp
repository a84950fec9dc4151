/*
 * A queue of UI events with many senders and one receiver, built on a shared channel holding a
 * mutex, a condition variable, a deque and a sender count. Each live sender is counted in
 * channel->senders; when the count reaches zero, blocking receives stop waiting and return nothing
 * once the deque is empty. Closing the receiver marks it dead and drops queued events, after which
 * send returns false. make_ui_event_queue creates one channel and the sender and receiver that
 * share it.
 */
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

// Each constructed or copied sender adds one to the count, and release takes it back.
UiEventSender::UiEventSender(std::shared_ptr<detail::UiEventChannel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

UiEventSender::UiEventSender(const UiEventSender& other) : channel_(other.channel_) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

// The moved-from sender has no channel, so its destructor leaves the count unchanged.
UiEventSender::UiEventSender(UiEventSender&& other) noexcept : channel_(std::move(other.channel_)) {}

UiEventSender& UiEventSender::operator=(const UiEventSender& other) {
  if (this != &other) {
    // Copying first counts the new sender before the old one is released, so the count never
    // passes through zero in between.
    UiEventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

UiEventSender& UiEventSender::operator=(UiEventSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

UiEventSender::~UiEventSender() { release(); }

void UiEventSender::release() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // The decrement is made under the mutex, so the receiver's wait predicate reads a consistent
    // count.
    --channel_->senders;
  }
  // The receiver learns the end of the queue when the last sender leaves.
  channel_->ready.notify_all();
  channel_.reset();
}

bool UiEventSender::send(UiEvent event) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    // After close, events are refused instead of piling up.
    if (!channel_->receiver_alive) return false;
    channel_->events.push_back(std::move(event));
  }
  // There is one receiver, so waking one waiter is enough.
  channel_->ready.notify_one();
  return true;
}

UiEventReceiver::UiEventReceiver(std::shared_ptr<detail::UiEventChannel> channel)
    : channel_(std::move(channel)) {}

UiEventReceiver::~UiEventReceiver() { close(); }

UiEventReceiver& UiEventReceiver::operator=(UiEventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void UiEventReceiver::close() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  // Queued events are discarded on close.
  channel_->events.clear();
}

std::optional<UiEvent> UiEventReceiver::receive() {
  // Needs a live channel. Events still queued when the last sender leaves are handed out before
  // nullopt, because the emptiness test comes first.
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->events.empty() || channel_->senders == 0; });
  if (channel_->events.empty()) return std::nullopt;
  UiEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

std::optional<UiEvent> UiEventReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  // Returns nullopt on timeout, or when no senders remain and the deque is empty.
  channel_->ready.wait_for(lock, timeout,
                           [&] { return !channel_->events.empty() || channel_->senders == 0; });
  if (channel_->events.empty()) return std::nullopt;
  UiEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

// Never waits.
std::optional<UiEvent> UiEventReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->events.empty()) return std::nullopt;
  UiEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

UiEventQueue make_ui_event_queue() {
  // Both ends share one channel; the sender counts itself as it is constructed.
  auto channel = std::make_shared<detail::UiEventChannel>();
  return UiEventQueue{UiEventSender(channel), UiEventReceiver(channel)};
}

}  // namespace zorvik
