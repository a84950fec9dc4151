#pragma once
// The guard that enforces the send limit (send_limit.hpp) on one send at a
// time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "zorvik/server/send_limit.hpp"

namespace zorvik {

// One send at a time: `arm` before it starts, `disarm` in the send's own
// completion handler, not once a wake-up that handler queued has run: the
// handler of a limit timer queued between the two would still find the send
// in flight and close a connection whose send made it.
// The guard has a timer of its own rather than the stream's expiry, which
// would also bind a read the stream starts meanwhile to the same deadline.
// Used only from its executor (the session's strand).
class SendGuard {
 public:
  using Clock = std::chrono::steady_clock;

  SendGuard(const boost::asio::any_io_executor& executor, Clock::duration limit)
      : timer_(executor), limit_(limit), generation_(std::make_shared<std::uint64_t>(0)) {}
  ~SendGuard() { ++*generation_; }
  SendGuard(const SendGuard&) = delete;
  SendGuard& operator=(const SendGuard&) = delete;

  // `on_expiry` runs on the executor if this send is still in flight when
  // the limit has passed; it closes the connection, which fails the send.
  template <class OnExpiry>
  void arm(OnExpiry on_expiry) {
    const std::uint64_t armed = ++*generation_;
    timer_.expires_after(limit_);
    // The generation, not only the error code, tells a send that completed
    // in time: a timer that had expired just before `disarm` is no longer
    // cancelled, but its send has been counted as done.
    timer_.async_wait([generation = generation_, armed, on_expiry = std::move(on_expiry)](
                          const boost::system::error_code& ec) mutable {
      if (ec || *generation != armed) return;
      on_expiry();
    });
  }

  void disarm() {
    ++*generation_;
    timer_.cancel();
  }

  Clock::duration limit() const { return limit_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  std::shared_ptr<std::uint64_t> generation_;
};

}  // namespace zorvik
