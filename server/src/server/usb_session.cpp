#include "zorvik/server/usb_session.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvik/core/client_message.hpp"
#include "zorvik/core/log.hpp"
#include "zorvik/core/pointer.hpp"
#include "zorvik/server/client_registry.hpp"
#include "zorvik/server/init_message.hpp"
#include "zorvik/server/limit_text.hpp"
#include "zorvik/server/pong_message.hpp"
#include "zorvik/server/pen_ownership.hpp"
#include "zorvik/server/send_guard.hpp"

namespace zorvik {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const char* const kLogTarget = "zorvik_server::server";

std::uint32_t seed_for(std::uint64_t id) {
  return static_cast<std::uint32_t>(id * 2654435761u) ^
         static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
}

// Encodes and writes one JSON frame; false when the write failed.
asio::awaitable<bool> write_message(TunnelWriteHalf& half, const WsServerMessage& message) {
  const std::string json = encode_server_message(message);
  auto wrote = co_await write_tunnel_frame(half, TunnelFrameKind::JsonMessage,
                                           reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  co_return wrote.ok();
}
}  // namespace

struct UsbOutgoingQueue {
  explicit UsbOutgoingQueue(const asio::any_io_executor& executor) : writer_wake(executor), session_wake(executor) {}

  std::deque<WsServerMessage> messages;
  asio::steady_timer writer_wake;  // cancelled when the writer has something to do
  // The session's one wait: cancelled when it has something to look at (a
  // frame read done, the cancel signal, room made or the writer gone).
  asio::steady_timer session_wake;
  bool writer_alive = true;
  bool send_timed_out = false;  // the writer closed the tunnel: the app took nothing within the send limit
  bool session_gone = false;
  bool aborted = false;
};

asio::awaitable<void> usb_session_writer(std::shared_ptr<UsbOutgoingQueue> queue, MonitorReceiver monitor,
                                         std::shared_ptr<TunnelWriteHalf> write_half, Clock::duration send_limit) {
  const auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<UsbOutgoingQueue> weak = queue;
  // Runs on the sender's thread: only asks our strand to wake us.
  monitor.set_notify([weak, executor] {
    asio::post(executor, [weak] {
      if (auto q = weak.lock()) q->writer_wake.cancel();
    });
  });
  std::minstd_rand rng(seed_for(reinterpret_cast<std::uintptr_t>(queue.get())));
  // A write the app takes nothing of within the limit closes the tunnel:
  // the write fails and ends this task, and the session's read fails too.
  SendGuard send_guard(executor, send_limit);

  while (!queue->aborted) {
    bool queue_off = false;
    bool monitor_off = false;
    std::optional<WsServerMessage> next;
    const int first = static_cast<int>(rng() % 2);
    for (int k = 0; k < 2 && !next; ++k) {
      if ((first + k) % 2 == 0) {
        if (!queue->messages.empty()) {
          next = std::move(queue->messages.front());
          queue->messages.pop_front();
          queue->session_wake.cancel();
        } else if (queue->session_gone) {
          queue_off = true;
        }
      } else {
        const auto item = monitor.try_receive();
        if (item.kind == MonitorReceiver::Received::Kind::Value) {
          next = WsServerMessage{WsServerMessage::MonitorChanged{item.value}};
        } else if (item.kind == MonitorReceiver::Received::Kind::Lagged) {
          monitor_off = true;  // the oldest value still held comes in a later pass
        }
      }
    }
    if (next) {
      send_guard.arm([queue, write_half] {
        queue->send_timed_out = true;
        boost::system::error_code ignored;
        write_half->socket().shutdown(asio::socket_base::shutdown_both, ignored);
        write_half->socket().close(ignored);
      });
      const bool wrote = co_await write_message(*write_half, *next);
      send_guard.disarm();
      if (!wrote) break;  // a dead tunnel ends the writer silently
      continue;
    }
    if (queue_off && monitor_off) break;
    if (monitor_off) continue;
    queue->writer_wake.expires_at(Clock::time_point::max());
    co_await queue->writer_wake.async_wait(kAwait);
  }
  monitor.set_notify(nullptr);
  queue->writer_alive = false;
  queue->session_wake.cancel();  // a session waiting for room drops its pong instead
}

namespace {

class UsbSession : public std::enable_shared_from_this<UsbSession> {
 public:
  UsbSession(UsbmuxStream tunnel, AppState state, std::uint64_t id, CancelReceiver cancel, UsbSessionLimits limits,
             asio::any_io_executor executor)
      : limits_(limits),
        tunnel_(std::move(tunnel)),
        halves_(split_tunnel(tunnel_)),
        write_half_(std::make_shared<TunnelWriteHalf>(halves_.write)),
        state_(std::move(state)),
        id_(id),
        cancel_(std::move(cancel)),
        pen_(state_, id, limits.watchdog_idle),
        executor_(executor),
        rng_(seed_for(id)) {}

  asio::awaitable<void> run() {
    co_await start();
    try {
      co_await event_loop();
    } catch (...) {
      // A failure inside one pass ends this session like a lost tunnel; the
      // end steps below keep the shared state consistent.
    }
    end_steps();
  }

 private:
  enum class Source { Cancel, Watchdog, Inactivity, Awaited };
  // What a wait of the session is for, besides its ends: the frame read in
  // progress (the event loop), or room in the outgoing queue (a pong to queue).
  enum class Awaited { Frame, Room };

  asio::awaitable<void> start() {
    state_.connection_count->fetch_add(1);
    // Registered (and shown in the window) before init goes out.
    register_client(kUsbDeviceName, kUsbLabel, state_, id_, true);

    // A failed write shows up on the reading side. (Messages are named
    // before a co_await: temporaries inside an awaited expression are not
    // safe with every compiler.)
    const WsServerMessage message = make_init_message(state_);
    co_await write_message(*write_half_, message);

    MonitorReceiver monitor = state_.monitor_tx->subscribe();
    const auto now = Clock::now();
    last_frame_at_ = now;
    pen_.start(now);
    next_watchdog_ = now + PenOwnership::kWatchdogPeriod;

    queue_ = std::make_shared<UsbOutgoingQueue>(executor_);
    asio::co_spawn(executor_, usb_session_writer(queue_, std::move(monitor), write_half_, limits_.send),
                   asio::detached);

    std::weak_ptr<UsbSession> weak = weak_from_this();
    auto executor = executor_;
    cancel_subscription_ = cancel_.subscribe([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->queue_->session_wake.cancel();
      });
    });
  }

  asio::awaitable<void> event_loop() {
    start_read();
    for (;;) {
      // Awaited into a named value. g++ 12.2 miscompiles a co_await in an
      // `if` condition (the coroutine crashes) when no block enclosing it,
      // up to and including the function body, declares a local variable.
      // The `if (!co_await on_frame(frame))` below is safe only because this
      // loop body declares locals: a refactor that removes them from every
      // enclosing block brings the crash back.
      const bool frame_ready = co_await await_event(Awaited::Frame);
      if (!frame_ready) co_return;
      frame_done_ = false;
      if (!frame_->ok()) {
        if (queue_->send_timed_out) {
          log_send_timed_out();  // the writer closed the tunnel under the read
        } else {
          log_target(kLogTarget)->debug("USBMux recv error: {}", frame_->error().message);
        }
        co_return;
      }
      last_frame_at_ = Clock::now();
      TunnelFrame frame = std::move(frame_->value());
      frame_.reset();
      if (!co_await on_frame(frame)) co_return;
      start_read();
    }
  }

  // The session's one wait, wherever it waits: each pass serves exactly one
  // ready source, chosen fairly. The session's ends (the device's cancel
  // signal and the inactivity deadline) and the pen watchdog are checked
  // here alone, so a session waiting for room in its queue ends and lifts
  // a held pen exactly as its loop does. True once what was awaited is
  // ready; false when the session has to end (the reason logged).
  asio::awaitable<bool> await_event(Awaited awaited) {
    for (;;) {
      const auto now = Clock::now();
      const auto deadline = last_frame_at_ + limits_.inactivity;
      std::optional<Source> ready;
      const int first = static_cast<int>(rng_() % 4);
      for (int k = 0; k < 4 && !ready; ++k) {
        switch ((first + k) % 4) {
          case 0:
            if (cancel_.fired()) ready = Source::Cancel;
            break;
          case 1:
            if (now >= next_watchdog_) ready = Source::Watchdog;
            break;
          case 2:
            if (now >= deadline) ready = Source::Inactivity;
            break;
          case 3:
            if (awaited == Awaited::Frame ? frame_done_ : has_room()) ready = Source::Awaited;
            break;
        }
      }
      if (!ready) {
        queue_->session_wake.expires_at(std::min(next_watchdog_, deadline));
        co_await queue_->session_wake.async_wait(kAwait);
        continue;
      }
      switch (*ready) {
        case Source::Cancel:
          log_cancelled();
          co_return false;
        case Source::Watchdog:
          next_watchdog_ += PenOwnership::kWatchdogPeriod;
          pen_.on_watchdog_tick();
          break;
        case Source::Inactivity:
          log_timed_out();
          co_return false;
        case Source::Awaited:
          co_return true;
      }
    }
  }

  // Room for one more message, or no writer left to take it.
  bool has_room() const {
    return queue_->messages.size() < kUsbOutgoingCapacity || !queue_->writer_alive;
  }

  void log_cancelled() { log_target(kLogTarget)->info("USBMux session cancelled by Detach for client {}", id_); }
  void log_timed_out() {
    log_target(kLogTarget)
        ->warn("USBMux session timed out (>{} inactivity) for client {}", limit_text(limits_.inactivity), id_);
  }
  void log_send_timed_out() {
    log_target(kLogTarget)->debug("USBMux send timed out (>{}) for client {}", limit_text(limits_.send), id_);
  }

  // One frame read at a time, never abandoned: bytes that have arrived stay
  // with the frame being read while the loop serves other sources.
  void start_read() {
    asio::co_spawn(
        executor_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          auto frame = co_await read_tunnel_frame(self->halves_.read);
          self->frame_.emplace(std::move(frame));
          self->frame_done_ = true;
          self->queue_->session_wake.cancel();
        },
        asio::detached);
  }

  // False when the session has to end (the reason is logged).
  asio::awaitable<bool> on_frame(const TunnelFrame& frame) {
    if (frame.kind == static_cast<std::uint8_t>(TunnelFrameKind::BinaryPointer)) {
      if (auto input = decode_pointer_frame(frame.payload.data(), frame.payload.size())) {
        pen_.on_pointer(*input, pointer_action_word(input->action));
      }
      co_return true;
    }
    if (frame.kind != static_cast<std::uint8_t>(TunnelFrameKind::JsonMessage)) co_return true;
    auto decoded = decode_client_message(
        std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
    if (!decoded) co_return true;
    auto& message = decoded.value();
    if (auto* info = std::get_if<WsClientMessage::ClientInfo>(&message.value)) {
      on_client_info(*info);
    } else if (auto* ping = std::get_if<WsClientMessage::Ping>(&message.value)) {
      WsServerMessage pong = make_pong_message(state_, *ping);
      co_return co_await enqueue(std::move(pong));
    } else if (auto* select = std::get_if<WsClientMessage::SelectMonitor>(&message.value)) {
      state_.injector->set_active_display(select->id);
      state_.monitor_tx->send(select->id);
      state_.send_ui(UiEvent{UiEvent::MonitorSelected{select->id}});
    } else if (auto* logging = std::get_if<WsClientMessage::SetExtendedLogging>(&message.value)) {
      state_.recorder->set_extended_logging(logging->enabled);
      log_target(kLogTarget)->info("USB Client set extended logging: {}", logging->enabled);
    } else if (auto* hotkey = std::get_if<WsClientMessage::Hotkey>(&message.value)) {
      state_.injector->send_hotkey(hotkey->key);
    }
    // A JSON pointer message is not acted on here: the app sends its pointer
    // input as binary frames.
    co_return true;
  }

  void on_client_info(const WsClientMessage::ClientInfo& message) {
    const ClientInfoFields fields = read_client_info(message.info);
    if (fields.extended_logging) state_.recorder->set_extended_logging(*fields.extended_logging);
    std::string device = fields.device.value_or(kUsbDeviceName);
    log_target(kLogTarget)->info("[\xE2\x9A\xA1] Direct USB Client connected: {}", device);
    // The cable is what makes this client USB: "is_usb" and "host" change nothing.
    register_client(std::move(device), kUsbLabel, state_, id_, true);
  }

  // Waits for room in the queue of 32; drops the message once the writer has
  // ended. The wait is the session's own: its ends and the pen watchdog are
  // served meanwhile, so a peer that stops reading keeps neither a pen it
  // holds down nor the session itself (false, the reason logged), and the
  // writer's send limit ends the session too.
  asio::awaitable<bool> enqueue(WsServerMessage message) {
    if (!has_room()) {
      const bool room = co_await await_event(Awaited::Room);
      if (!room) co_return false;
    }
    if (queue_->send_timed_out) {
      log_send_timed_out();
      co_return false;
    }
    if (!queue_->writer_alive) co_return true;
    queue_->messages.push_back(std::move(message));
    queue_->writer_wake.cancel();
    co_return true;
  }

  // Run once, whatever ended the loop.
  void end_steps() {
    queue_->aborted = true;  // the writer stops at its next wait; unwritten frames are lost
    queue_->session_gone = true;
    queue_->writer_wake.cancel();
    const std::size_t before = pen_.end_steps();
    log_target(kLogTarget)->info("USBMux session ended for client {} (remaining clients: {})", id_,
                                 before == 0 ? 0 : before - 1);
    cancel_subscription_.reset();
    queue_->messages.clear();
    // Closing the tunnel ends a read or write still pending on it; their
    // tasks then let go of the connection.
    boost::system::error_code ignored;
    tunnel_.socket->shutdown(asio::socket_base::shutdown_both, ignored);
    tunnel_.socket->close(ignored);
  }

  UsbSessionLimits limits_;
  UsbmuxStream tunnel_;
  TunnelHalves halves_;
  std::shared_ptr<TunnelWriteHalf> write_half_;
  AppState state_;
  std::uint64_t id_;
  CancelReceiver cancel_;
  CancelReceiver::Subscription cancel_subscription_;
  PenOwnership pen_;
  asio::any_io_executor executor_;
  std::minstd_rand rng_;
  std::shared_ptr<UsbOutgoingQueue> queue_;

  bool frame_done_ = false;
  std::optional<IoResult<TunnelFrame>> frame_;
  Clock::time_point last_frame_at_;
  Clock::time_point next_watchdog_;
};

}  // namespace

asio::awaitable<void> run_usb_session(UsbmuxStream tunnel, AppState state, std::uint64_t connection_id,
                                      CancelReceiver cancel, UsbSessionLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<UsbSession>(std::move(tunnel), std::move(state), connection_id, std::move(cancel),
                                              limits, executor);
  co_await session->run();
}

}  // namespace zorvik
