#include "zorvik/server/usb_watcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvik/core/log.hpp"
#include "zorvik/core/usbmux_client.hpp"
#include "zorvik/core/usbmux_packet.hpp"
#include "zorvik/server/connection_id.hpp"
#include "zorvik/server/usb_session.hpp"

namespace zorvik {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const char* const kLogTarget = "zorvik_server::server";

// A strand of its own on the runtime (never a strand inside another one, so
// devices are served in parallel).
asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

asio::awaitable<void> sleep_for(Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kAwait);
}

// Waits for the delay or the cancel signal; true when the signal fired
// (also when it had fired before).
asio::awaitable<bool> wait_or_cancelled(const CancelReceiver& cancel, Clock::duration delay) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  auto subscription = cancel.subscribe([weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  if (!cancel.fired()) co_await timer->async_wait(kAwait);
  co_return cancel.fired();
}

// The same connection, its socket now served by `executor`. The descriptor
// changes hands: no read or write may be pending on the stream.
IoResult<UsbmuxStream> moved_to(UsbmuxStream stream, const asio::any_io_executor& executor) {
  const auto protocol = stream.is_unix ? asio::generic::stream_protocol(asio::local::stream_protocol())
                                       : asio::generic::stream_protocol(asio::ip::tcp::v4());
  boost::system::error_code ec;
  const auto handle = stream.socket->release(ec);
  if (ec) return io_error_from(ec);
  auto socket = std::make_shared<UsbmuxSocket>(executor);
  socket->assign(protocol, handle, ec);
  if (ec) {
    ::close(handle);
    return io_error_from(ec);
  }
  return UsbmuxStream{std::move(socket), stream.is_unix};
}

// What a session served elsewhere leaves for the connect loop waiting on it.
struct SessionEnd {
  explicit SessionEnd(const asio::any_io_executor& executor) : wake(executor, Clock::time_point::max()) {}
  asio::steady_timer wake;
  bool ended = false;
  std::exception_ptr error;
};

// The session of one tunnel, on a strand of the next of `sessions` when
// there are any; returns once it has ended. The two sides share no await:
// while the session runs, this frame holds nothing of the session's
// io_context, and the session only a strand of ours to wake us with. So the
// session's io_context may be destroyed before ours, but not after it.
asio::awaitable<void> serve_tunnel(UsbmuxStream tunnel, AppState state, CancelReceiver cancel,
                                   const ConnectionExecutors& sessions) {
  const std::uint64_t connection_id = next_connection_id();
  if (sessions.empty()) {
    co_await run_usb_session(std::move(tunnel), std::move(state), connection_id, std::move(cancel));
    co_return;
  }
  const auto own = co_await asio::this_coro::executor;
  const auto end = std::make_shared<SessionEnd>(own);
  {
    const auto strand = asio::make_strand(sessions.next());
    auto moved = moved_to(std::move(tunnel), strand);
    if (!moved) {
      log_target(kLogTarget)->debug("USBMux tunnel could not be handed on: {}", moved.error().message);
      co_return;
    }
    asio::co_spawn(strand, run_usb_session(std::move(moved).value(), std::move(state), connection_id, std::move(cancel)),
                   [own, weak = std::weak_ptr<SessionEnd>(end)](std::exception_ptr error) {
                     asio::post(own, [weak, error] {
                       if (const auto end = weak.lock()) {
                         end->ended = true;
                         end->error = error;
                         end->wake.cancel();
                       }
                     });
                   });
  }
  while (!end->ended) co_await end->wake.async_wait(kAwait);
  if (end->error) std::rethrow_exception(end->error);
}

class Watcher {
 public:
  Watcher(AppState state, UsbmuxEndpoint endpoint, ConnectionExecutors sessions, asio::any_io_executor executor)
      : state_(std::move(state)),
        endpoint_(std::move(endpoint)),
        sessions_(std::move(sessions)),
        executor_(executor),
        tracked_(std::make_shared<TrackedDevices>()),
        rng_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto connection = co_await connect_usbmuxd(executor_, endpoint_);
      if (!connection) {
        co_await sleep_for(kUsbmuxReconnectDelay);
        continue;
      }
      // The same text whichever way the daemon was reached.
      log_target(kLogTarget)->info("[+] Connected to Apple usbmuxd service (127.0.0.1:27015)");
      const PropertyList request = listen_request();
      auto wrote = co_await write_usbmux_packet(*connection->socket, request, 1);
      if (!wrote) {
        log_target(kLogTarget)->debug("usbmuxd Listen send error: {}", wrote.error().message);
        co_await sleep_for(kUsbmuxListenRetryDelay);
        close(*connection);
        continue;
      }
      auto initial = co_await list_devices(executor_, endpoint_);
      if (initial) {
        for (const std::uint32_t id : initial.value()) {
          std::lock_guard lock(tracked_->mutex);
          serve_locked(id, "[+] Existing Apple iOS device detected via USB (DeviceID: {})");
        }
      }
      co_await listen(*connection);
      close(*connection);
    }
  }

 private:
  // The Listen connection with one packet read in flight. The read is never
  // abandoned between passes, so a packet that has partly arrived is
  // completed later rather than read again from a header.
  struct ListenRead {
    explicit ListenRead(UsbmuxStream s, asio::any_io_executor executor) : stream(std::move(s)), wake(executor) {}
    UsbmuxStream stream;
    asio::steady_timer wake;
    std::optional<IoResult<PropertyList>> packet;
  };

  static void close(UsbmuxStream& stream) {
    boost::system::error_code ignored;
    stream.socket->close(ignored);
  }

  void start_packet_read(const std::shared_ptr<ListenRead>& listen) {
    asio::co_spawn(
        executor_,
        [listen]() -> asio::awaitable<void> {
          auto packet = co_await read_usbmux_packet(*listen->stream.socket);
          listen->packet.emplace(std::move(packet));
          listen->wake.cancel();
        },
        asio::detached);
  }

  asio::awaitable<void> listen(UsbmuxStream& connection) {
    auto reading = std::make_shared<ListenRead>(connection, executor_);
    start_packet_read(reading);
    // The first tick is consumed now: the first rescan comes one period later.
    auto next_rescan = Clock::now() + kUsbRescanPeriod;
    for (;;) {
      const bool packet_ready = reading->packet.has_value();
      const bool rescan_due = Clock::now() >= next_rescan;
      if (!packet_ready && !rescan_due) {
        reading->wake.expires_at(next_rescan);
        co_await reading->wake.async_wait(kAwait);
        continue;
      }
      // Both ready: start at a random one, so neither can starve the other.
      const bool take_packet = packet_ready && (!rescan_due || rng_() % 2 == 0);
      if (!take_packet) {
        next_rescan += kUsbRescanPeriod;
        co_await rescan();
        continue;
      }
      auto packet = std::move(*reading->packet);
      reading->packet.reset();
      if (!packet) {
        log_target(kLogTarget)->debug("usbmuxd connection closed: {}", packet.error().message);
        co_return;
      }
      on_event(packet.value());
      start_packet_read(reading);
    }
  }

  void on_event(const PropertyList& event) {
    if (!event.is_dictionary()) return;
    std::string type;
    if (auto member = event.member("MessageType")) type = member->as_string().value_or("");
    const auto id = usbmux_device_id(event);
    if (type == "Attached") {
      if (!id || !passes_connection_filter(event)) return;
      std::lock_guard lock(tracked_->mutex);
      if (!serve_locked(*id, "[+] Apple iOS device attached via USB (DeviceID: {})")) {
        log_target(kLogTarget)->debug(
            "[i] Apple iOS device (DeviceID: {}) already tracked. Skipping duplicate attach.", *id);
      }
    } else if (type == "Detached") {
      if (!id) return;
      std::lock_guard lock(tracked_->mutex);
      forget_locked(*id, "[-] Apple device detached from USB (DeviceID: {})");
    }
  }

  asio::awaitable<void> rescan() {
    auto listed = co_await list_devices(executor_, endpoint_);
    if (!listed) co_return;
    const auto& ids = listed.value();
    std::lock_guard lock(tracked_->mutex);
    std::vector<std::uint32_t> gone;
    for (const auto& [id, sender] : tracked_->devices) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) gone.push_back(id);
    }
    for (const std::uint32_t id : gone) {
      forget_locked(id, "[-] Apple device (DeviceID: {}) no longer in device list. Terminating session.");
    }
    for (const std::uint32_t id : ids) {
      if (!tracked_->devices.count(id)) serve_locked(id, "[+] Periodic scan detected Apple iOS device (DeviceID: {})");
    }
  }

  // False when the device is served already; then nothing changes.
  bool serve_locked(std::uint32_t id, const char* log_text) {
    if (tracked_->devices.count(id)) return false;
    auto [sender, receiver] = make_cancel_signal();
    tracked_->devices.emplace(id, std::move(sender));
    log_target(kLogTarget)->info(fmt::runtime(log_text), id);
    state_.send_ui(UiEvent{UiEvent::UsbAttached{id}});
    asio::co_spawn(fresh_strand(executor_),
                   usb_device_task(state_, tracked_, id, std::move(receiver), endpoint_, sessions_), asio::detached);
    return true;
  }

  void forget_locked(std::uint32_t id, const char* log_text) {
    log_target(kLogTarget)->info(fmt::runtime(log_text), id);
    state_.send_ui(UiEvent{UiEvent::UsbDetached{id}});
    tracked_->devices.erase(id);  // drops the sender: the device's loop and session end
  }

  AppState state_;
  UsbmuxEndpoint endpoint_;
  ConnectionExecutors sessions_;
  asio::any_io_executor executor_;
  std::shared_ptr<TrackedDevices> tracked_;
  std::minstd_rand rng_;
};

}  // namespace

asio::awaitable<void> watch_usb_devices(AppState state, UsbmuxEndpoint endpoint, ConnectionExecutors sessions) {
  // The watcher's loop and its packet reads share state: one strand for all.
  const auto strand = fresh_strand(co_await asio::this_coro::executor);
  Watcher watcher(std::move(state), std::move(endpoint), std::move(sessions), strand);
  co_await asio::co_spawn(strand, watcher.run(), asio::use_awaitable);
}

asio::awaitable<void> usb_device_task(AppState state, std::shared_ptr<TrackedDevices> tracked,
                                      std::uint32_t device_id, CancelReceiver cancel, UsbmuxEndpoint endpoint,
                                      ConnectionExecutors sessions) {
  co_await usb_connect_loop(device_id, state, cancel, endpoint, sessions);
  std::lock_guard lock(tracked->mutex);
  const auto it = tracked->devices.find(device_id);
  // Only our own entry: after a quick detach and attach the entry is the new
  // task's, and removing it would cancel the fresh session.
  if (it != tracked->devices.end() && it->second.feeds(cancel)) tracked->devices.erase(it);
}

asio::awaitable<void> usb_connect_loop(std::uint32_t device_id, AppState state, CancelReceiver cancel,
                                       UsbmuxEndpoint endpoint, ConnectionExecutors sessions) {
  const auto executor = co_await asio::this_coro::executor;
  auto log = log_target(kLogTarget);
  int code6_in_a_row = 0;
  for (;;) {
    auto tunnel = co_await usbmux_connect(executor, device_id, kCompanionAppPort, endpoint);
    if (tunnel) {
      code6_in_a_row = 0;
      log->info("[\xE2\x9A\xA1] Established Direct USB Tunnel to iPad (DeviceID: {}) on port {}!", device_id,
                kCompanionAppPort);
      UsbmuxStream stream = std::move(tunnel).value();
      co_await serve_tunnel(std::move(stream), state, cancel, sessions);
      log->info("[i] Direct USB Tunnel to iPad (DeviceID: {}) ended. Retrying when app is foregrounded...",
                device_id);
    } else {
      const std::string& message = tunnel.error().message;
      if (message.find("code 6") != std::string::npos) {
        if (++code6_in_a_row >= kUsbCode6Limit) {
          log->info("[-] Apple iOS device (DeviceID: {}) disconnected (usbmuxd error). Ending connection loop.",
                    device_id);
          co_return;
        }
      } else if (message.find("code 3") != std::string::npos) {
        code6_in_a_row = 0;
        log->debug("[i] iPad (DeviceID: {}) waiting for app to open on port {}...", device_id, kCompanionAppPort);
      } else {
        code6_in_a_row = 0;
      }
    }
    if (co_await wait_or_cancelled(cancel, kUsbConnectRetryDelay)) co_return;
  }
}

}  // namespace zorvik
