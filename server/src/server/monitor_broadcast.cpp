/*
 * Broadcasts monitor indices from one sender to any number of receivers through a ring of
 * kCapacity slots, indexed by a running sequence number. Each receiver keeps its own next sequence
 * and copies slots out under the channel mutex. A receiver that falls more than kCapacity behind
 * is told how many values it lost. Every subscription owns a notifier whose callback send runs
 * after publishing, outside the channel mutex but under the notifier's own mutex, so detach can
 * wait out a running callback before clearing it.
 */
#include "zorvik/server/monitor_broadcast.hpp"

#include <vector>

namespace zorvik {

std::shared_ptr<MonitorBroadcast> MonitorBroadcast::create() {
  return std::shared_ptr<MonitorBroadcast>(new MonitorBroadcast());
}

// With no receivers the value is dropped, not stored. The result is the receiver count seen at
// publish time. Notifiers are copied out so callbacks run without the channel lock held, and a
// callback may call try_receive.
std::size_t MonitorBroadcast::send(std::int32_t index) {
  std::vector<std::shared_ptr<detail::MonitorNotifier>> wake;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(mutex_);
    receivers = receivers_;
    if (receivers == 0) return 0;
    // For example, with kCapacity 8, sequence 10 goes to slot 2 and overwrites sequence 2.
    ring_[next_seq_ % kCapacity] = index;
    ++next_seq_;
    wake.assign(notifiers_.begin(), notifiers_.end());
  }
  for (auto& notifier : wake) {
    std::lock_guard notify_lock(notifier->mutex);
    if (notifier->notify) notifier->notify();
  }
  return receivers;
}

MonitorReceiver MonitorBroadcast::subscribe() {
  std::lock_guard lock(mutex_);
  ++receivers_;
  // The receiver starts at the current next_seq_, so it sees only values sent after it subscribed.
  MonitorReceiver receiver(shared_from_this(), next_seq_);
  receiver.notifier_ = notifiers_.insert(notifiers_.end(), std::make_shared<detail::MonitorNotifier>());
  return receiver;
}

MonitorReceiver::MonitorReceiver(std::shared_ptr<MonitorBroadcast> channel, std::uint64_t next_seq)
    : channel_(std::move(channel)), next_seq_(next_seq) {}

// A moved-from shared_ptr is empty, so the source's later detach returns at once and the
// subscription is counted only once.
MonitorReceiver::MonitorReceiver(MonitorReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_seq_(other.next_seq_), notifier_(other.notifier_) {}

MonitorReceiver& MonitorReceiver::operator=(MonitorReceiver&& other) noexcept {
  if (this != &other) {
    // Drops this receiver's own subscription before taking over the other's.
    detach();
    channel_ = std::move(other.channel_);
    next_seq_ = other.next_seq_;
    notifier_ = other.notifier_;
  }
  return *this;
}

MonitorReceiver::~MonitorReceiver() { detach(); }

void MonitorReceiver::detach() {
  if (!channel_) return;
  std::shared_ptr<detail::MonitorNotifier> notifier;
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->receivers_;
    // The shared_ptr is copied before the erase, so the notifier stays alive while its mutex is
    // taken below.
    notifier = *notifier_;
    channel_->notifiers_.erase(notifier_);
  }
  {
    // Waits for a send that is calling it right now.
    std::lock_guard notify_lock(notifier->mutex);
    notifier->notify = nullptr;
  }
  channel_.reset();
}

MonitorReceiver::Received MonitorReceiver::try_receive() {
  Received result;
  if (!channel_) return result;
  std::lock_guard lock(channel_->mutex_);
  const std::uint64_t newest = channel_->next_seq_;
  // Caught up: the default-constructed result is returned.
  if (next_seq_ == newest) return result;
  // For example, newest 20 and kCapacity 8 give oldest_held 12. A receiver at 5 gets Lagged with
  // skipped 7 and resumes at 12, and its next call reads a value.
  const std::uint64_t oldest_held =
      newest > MonitorBroadcast::kCapacity ? newest - MonitorBroadcast::kCapacity : 0;
  if (next_seq_ < oldest_held) {
    result.kind = Received::Kind::Lagged;
    result.skipped = oldest_held - next_seq_;
    next_seq_ = oldest_held;
    return result;
  }
  result.kind = Received::Kind::Value;
  result.value = channel_->ring_[next_seq_ % MonitorBroadcast::kCapacity];
  ++next_seq_;
  return result;
}

void MonitorReceiver::set_notify(std::function<void()> notify) {
  if (!channel_) return;
  std::shared_ptr<detail::MonitorNotifier> notifier;
  {
    std::lock_guard lock(channel_->mutex_);
    // Only the lookup needs the channel lock; the callback is swapped under the notifier lock,
    // which send also holds while calling it.
    notifier = *notifier_;
  }
  std::lock_guard notify_lock(notifier->mutex);
  notifier->notify = std::move(notify);
}

}  // namespace zorvik
