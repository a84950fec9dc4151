#include "zorvik/server/cancel_signal.hpp"

namespace zorvik {

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

bool CancelSender::feeds(const CancelReceiver& receiver) const { return state_ && state_ == receiver.state_; }

void CancelSender::fire() {
  if (!state_) return;
  // Declared before the lock so that it outlives it: the sender may hold the
  // last reference, and the mutex must not be freed while still locked.
  const std::shared_ptr<detail::CancelState> state = std::move(state_);
  std::lock_guard lock(state->mutex);
  if (!state->fired) {
    state->fired = true;
    for (auto& wake : state->wakers) wake();
  }
}

bool CancelReceiver::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

CancelReceiver::Subscription CancelReceiver::subscribe(std::function<void()> wake) const {
  Subscription subscription;
  std::lock_guard lock(state_->mutex);
  if (state_->fired) {
    wake();
    return subscription;
  }
  subscription.state_ = state_;
  subscription.it_ = state_->wakers.insert(state_->wakers.end(), std::move(wake));
  return subscription;
}

void CancelReceiver::Subscription::reset() {
  if (!state_) return;
  // As in fire(): the state outlives the lock on its mutex.
  const std::shared_ptr<detail::CancelState> state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->wakers.erase(it_);
}

}  // namespace zorvik
