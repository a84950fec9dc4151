#pragma once
// A one-shot signal from the USB watcher to one device's connect loop and
// sessions. It carries no data and fires when its sender is dropped.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace zorvik {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool fired = false;
  std::list<std::function<void()>> wakers;
};
}  // namespace detail

class CancelReceiver;

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept {
    if (this != &other) {
      fire();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender() { fire(); }

  // True when `receiver` listens to this very sender.
  bool feeds(const CancelReceiver& receiver) const;

 private:
  void fire();
  std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  bool fired() const;

  // Runs `wake` once when the signal fires (at once if it already has).
  // It runs on the firing thread under the signal's lock, so it must only
  // hand work on (post to a strand). Dropping the subscription removes it;
  // after that it is never called.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), it_(other.it_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        it_ = other.it_;
      }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class CancelReceiver;
    std::shared_ptr<detail::CancelState> state_;
    std::list<std::function<void()>>::iterator it_;
  };
  Subscription subscribe(std::function<void()> wake) const;

 private:
  friend class CancelSender;
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> make_cancel_signal();

}  // namespace zorvik
