#pragma once
// Broadcast of display indexes to every session, with room for 16 values.
// A receiver that falls more than 16 values behind loses the oldest ones and
// is told it lagged; it then continues with the oldest value still held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace zorvik {

class MonitorReceiver;

namespace detail {
// Called under its own lock, so that once a receiver has cleared or dropped
// it, no send still runs the old function.
struct MonitorNotifier {
  std::mutex mutex;
  std::function<void()> notify;
};
}  // namespace detail

class MonitorBroadcast : public std::enable_shared_from_this<MonitorBroadcast> {
 public:
  static constexpr std::size_t kCapacity = 16;

  static std::shared_ptr<MonitorBroadcast> create();

  // Returns how many receivers will see the value; 0 means it was discarded.
  std::size_t send(std::int32_t index);
  // A receiver that sees every value sent from now on.
  MonitorReceiver subscribe();

 private:
  friend class MonitorReceiver;
  MonitorBroadcast() = default;

  std::mutex mutex_;
  std::array<std::int32_t, kCapacity> ring_{};
  std::uint64_t next_seq_ = 0;  // sequence number of the next value sent
  std::list<std::shared_ptr<detail::MonitorNotifier>> notifiers_;
  std::size_t receivers_ = 0;
};

class MonitorReceiver {
 public:
  struct Received {
    enum class Kind { Value, Lagged, Empty } kind = Kind::Empty;
    std::int32_t value = 0;        // with Value
    std::uint64_t skipped = 0;     // with Lagged: how many values were lost
  };

  MonitorReceiver(MonitorReceiver&& other) noexcept;
  MonitorReceiver& operator=(MonitorReceiver&& other) noexcept;
  MonitorReceiver(const MonitorReceiver&) = delete;
  MonitorReceiver& operator=(const MonitorReceiver&) = delete;
  ~MonitorReceiver();

  // Never blocks.
  Received try_receive();
  // Called on the sender's thread after every send, outside the channel's
  // lock; the session uses it to wake its own task. Pass nullptr to clear.
  // Once this returns, the previous function is never called again.
  void set_notify(std::function<void()> notify);

 private:
  friend class MonitorBroadcast;
  MonitorReceiver(std::shared_ptr<MonitorBroadcast> channel, std::uint64_t next_seq);
  void detach();

  std::shared_ptr<MonitorBroadcast> channel_;
  std::uint64_t next_seq_ = 0;
  std::list<std::shared_ptr<detail::MonitorNotifier>>::iterator notifier_;
};

}  // namespace zorvik
