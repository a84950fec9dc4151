#include "zorvik/server/ws_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "zorvik/core/client_message.hpp"
#include "zorvik/core/log.hpp"
#include "zorvik/core/pointer.hpp"
#include "zorvik/core/server_message.hpp"
#include "zorvik/server/client_registry.hpp"
#include "zorvik/server/init_message.hpp"
#include "zorvik/server/limit_text.hpp"
#include "zorvik/server/pong_message.hpp"
#include "zorvik/server/pen_ownership.hpp"
#include "zorvik/server/send_guard.hpp"

namespace zorvik {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Clock::duration kPingPeriod = 2500ms;
constexpr Clock::duration kInactivityLimit = 5s;  // more than this ends the session
constexpr Clock::duration kWatchdogPeriod = PenOwnership::kWatchdogPeriod;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKeptMessageCapacity = 256;
// Messages are read in pieces of at most this much: a pointer frame or a
// ping takes one, and an idle session holds no more buffer than this.
constexpr std::size_t kReadPieceBytes = 128;

std::atomic<std::size_t> g_read_buffer_bytes_held{0};

// Everything one session owns. Held by the session's coroutine and by the
// pending read, so that a read still in flight when the session ends finds
// it alive; the monitor wake-up holds it only weakly.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WsStream ws, std::string device, std::string label, AppState state, std::uint64_t id, bool is_usb)
      : ws_(std::move(ws)),
        wake_(ws_.get_executor(), Clock::time_point::max()),
        tick_(ws_.get_executor()),
        send_guard_(ws_.get_executor(), state.ws_send_limit),
        device_(std::move(device)),
        label_(std::move(label)),
        state_(std::move(state)),
        id_(id),
        is_usb_(is_usb),
        pen_(state_, id),
        rng_(static_cast<std::uint32_t>(id * 2654435761u) ^
             static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {}

  ~Session() { g_read_buffer_bytes_held.fetch_sub(noted_capacity_); }

  // The session's one coroutine besides the loop, holding the session
  // itself: the handshake, then start, loop and end.
  static asio::awaitable<void> run(std::shared_ptr<Session> self, HttpRequest upgrade,
                                   [[maybe_unused]] std::shared_ptr<const void> held) {
    auto [ec] = co_await self->ws_.async_accept(upgrade, kAwait);
    if (ec) co_return;  // the client left after its request; the id is simply lost
    upgrade = {};       // its headers would otherwise stay for the session's whole life
    co_await self->serve();
  }

 private:
  asio::awaitable<void> serve() {
    co_await start();
    try {
      co_await event_loop();
    } catch (...) {
      // A failure inside one pass ends this session like a lost connection;
      // the end steps below keep the shared state consistent.
    }
    end_steps();
  }

  enum class Source { Ping, Watchdog, Monitor, Socket };

  asio::awaitable<void> start() {
    monitor_.emplace(state_.monitor_tx->subscribe());
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = ws_.get_executor();
    // Runs on the sender's thread; it only asks our strand to wake us, and
    // does nothing once the session is gone.
    monitor_->set_notify([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->wake_.cancel();
      });
    });

    out_ = encode_server_message(make_init_message(state_));
    co_await send_out();

    state_.connection_count->fetch_add(1);
    register_client(device_, label_, state_, id_, is_usb_);

    const auto now = Clock::now();
    last_frame_at_ = now;
    pen_.start(now);
    // Both timers tick at whole multiples of their period from here; the
    // first, immediate tick of each is consumed now.
    next_ping_ = now + kPingPeriod;
    next_watchdog_ = now + kWatchdogPeriod;
    watchdog_running_ = true;

    // Pings, pongs and close frames are read inside the read operation and
    // count as activity too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_frame_at_ = Clock::now(); });
  }

  asio::awaitable<void> event_loop() {
    start_read();
    for (;;) {
      const auto now = Clock::now();
      std::optional<Source> ready;
      const int first = static_cast<int>(rng_() % 4);
      for (int k = 0; k < 4 && !ready; ++k) {
        switch ((first + k) % 4) {
          case 0:
            if (now >= next_ping_) ready = Source::Ping;
            break;
          case 1:
            if (now >= next_watchdog_) ready = Source::Watchdog;
            break;
          case 2:
            monitor_item_ = monitor_->try_receive();
            if (monitor_item_.kind != MonitorReceiver::Received::Kind::Empty) ready = Source::Monitor;
            break;
          case 3:
            if (read_done_) ready = Source::Socket;
            break;
        }
      }
      if (!ready) {
        // Nothing to do until the next timer deadline or a wake-up. Pointer
        // frames arriving meanwhile are handled by the read's own completion
        // without waking the loop. (Written out here rather than as a
        // coroutine of its own: an idle session keeps no extra frame.)
        arm_tick(std::min(next_ping_, next_watchdog_));
        idle_ = true;
        co_await wake_.async_wait(kAwait);
        idle_ = false;
        continue;
      }
      switch (*ready) {
        case Source::Ping:
          next_ping_ += kPingPeriod;
          if (!co_await on_ping_tick()) co_return;
          break;
        case Source::Watchdog:
          next_watchdog_ += kWatchdogPeriod;
          pen_.on_watchdog_tick();
          break;
        case Source::Monitor:
          if (monitor_item_.kind == MonitorReceiver::Received::Kind::Value) {
            out_ = encode_server_message(WsServerMessage{WsServerMessage::MonitorChanged{monitor_item_.value}});
            co_await send_out();
          }
          // A lag notice only costs this pass; the next one continues with
          // the oldest value still held.
          break;
        case Source::Socket:
          read_done_ = false;
          if (read_error_) co_return;  // end of stream, close frame or a broken connection
          ws_.next_layer().scanner().message_read();
          co_await on_message();
          buffer_.consume(buffer_.size());
          release_large_buffer();
          start_read();
          break;
      }
    }
  }

  // The loop sleeps on wake_, which never expires; every source cancels it
  // to wake the loop. The deadlines of the timers run on tick_, set only
  // when the next deadline differs from the one it already holds, so a
  // wake-up costs no timer syscall.
  void arm_tick(Clock::time_point deadline) {
    if (tick_armed_ && tick_.expiry() == deadline) return;
    tick_.expires_at(deadline);
    tick_armed_ = true;
    const std::uint64_t armed = ++tick_generation_;
    tick_.async_wait([weak = weak_from_this(), armed](beast::error_code ec) {
      if (ec) return;  // replaced by a new deadline, or the session ended
      if (auto self = weak.lock()) {
        // A tick that had already fired when a newer one was set must not
        // mark the newer one as gone.
        if (self->tick_generation_ == armed) self->tick_armed_ = false;
        self->wake_.cancel();
      }
    });
  }

  // A binary message that arrives while the loop is idle is handled by the
  // read's own completion, and so is every further binary message the
  // stream already holds whole: each is read at once, decoded in place from
  // the reused buffer and injected. Then the next read starts. False when
  // the message is for the loop to serve.
  bool serve_in_place(const beast::error_code& ec) {
    if (ec || !idle_ || ws_.got_text()) return false;
    auto& scanner = ws_.next_layer().scanner();
    for (;;) {
      scanner.message_read();
      serve_pointer_frame();
      if (!scanner.next_is_plain_binary()) break;
      beast::error_code read_error;
      do {
        ws_.read_some(buffer_, kReadPieceBytes, read_error);
      } while (!read_error && !ws_.is_message_done());
      if (read_error) {
        // Cannot happen with a whole message at hand; ends the session like any read error.
        read_error_ = read_error;
        read_done_ = true;
        wake_.cancel();
        return true;
      }
    }
    start_read();
    return true;
  }

  void serve_pointer_frame() {
    const auto data = buffer_.data();
    if (auto input = decode_pointer_frame(data.data(), data.size())) {
      pen_.on_pointer(*input, pointer_action_word(input->action));
    }
    buffer_.consume(buffer_.size());
    release_large_buffer();
  }

  // A large message must not leave its buffer behind for the session's
  // whole life; small ones keep theirs, so a pointer frame allocates nothing.
  void release_large_buffer() {
    if (buffer_.capacity() > kWsKeptReadBufferBytes) buffer_.shrink_to_fit();
    const std::size_t capacity = buffer_.capacity();
    if (capacity == noted_capacity_) return;
    g_read_buffer_bytes_held.fetch_add(capacity);
    g_read_buffer_bytes_held.fetch_sub(noted_capacity_);
    noted_capacity_ = capacity;
  }

  // The read into the one reused buffer. A pointer frame is served by the
  // completion itself; anything else marks the socket ready and wakes the
  // loop, which serves it in its turn.
  void start_read() {
    ws_.async_read_some(buffer_, kReadPieceBytes, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->last_frame_at_ = Clock::now();
      if (!ec && !self->ws_.is_message_done()) {
        self->start_read();  // the rest of a longer message, added to the buffer
        return;
      }
      if (self->serve_in_place(ec)) return;
      self->read_error_ = ec;
      self->read_done_ = true;
      self->wake_.cancel();
    });
  }

  // Sends out_ as one text message. (The text is built before the co_await:
  // temporaries inside an awaited expression are not safe with every compiler.)
  asio::awaitable<void> send_out() {
    ws_.text(true);
    arm_send_guard();
    send_done_ = false;
    // A failed send shows up on the reading side.
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->on_send_done();
    });
    co_await wait_for_send();
    // A pong fits the kept capacity again and again; the larger init and
    // display messages must not stay with an idle session.
    if (out_.capacity() > kKeptMessageCapacity) std::string().swap(out_);
  }

  // Run by the send's own completion: the send counts as done here, not
  // when the loop resumes, so a limit timer already queued behind this
  // completion does not close a connection whose send made it in time.
  void on_send_done() {
    send_guard_.disarm();
    send_done_ = true;
    wake_.cancel();
  }

  // Waits for the write in flight while still serving the pen watchdog: a
  // peer that stops reading must not keep a pen it holds down until the
  // send limit ends its session.
  asio::awaitable<void> wait_for_send() {
    while (!send_done_) {
      if (watchdog_running_ && Clock::now() >= next_watchdog_) {
        next_watchdog_ += kWatchdogPeriod;
        pen_.on_watchdog_tick();
        continue;
      }
      if (watchdog_running_) arm_tick(next_watchdog_);
      co_await wake_.async_wait(kAwait);
    }
  }

  // Closing the socket at the send limit fails the pending send and read,
  // and the session ends as on any receive error.
  void arm_send_guard() {
    send_guard_.arm([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
      }
    });
  }

  // False when the session has to end.
  asio::awaitable<bool> on_ping_tick() {
    arm_send_guard();
    send_done_ = false;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->on_send_done(); });
    co_await wait_for_send();
    if (Clock::now() - last_frame_at_ > kInactivityLimit) {
      log_target("zorvik_server::server")
          ->warn("Client {} timed out (>{} inactivity)", id_, limit_text(kInactivityLimit));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> on_message() {
    const auto data = buffer_.data();
    if (!ws_.got_text()) {
      // Decoded in place from the reused buffer: nothing is allocated here.
      if (auto input = decode_pointer_frame(data.data(), data.size())) {
        pen_.on_pointer(*input, pointer_action_word(input->action));
      }
      co_return;
    }
    auto decoded = decode_client_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!decoded) co_return;
    auto& message = decoded.value();
    if (auto* info = std::get_if<WsClientMessage::ClientInfo>(&message.value)) {
      on_client_info(*info);
    } else if (auto* ping = std::get_if<WsClientMessage::Ping>(&message.value)) {
      out_ = encode_server_message(make_pong_message(state_, *ping));
      co_await send_out();
    } else if (auto* select = std::get_if<WsClientMessage::SelectMonitor>(&message.value)) {
      state_.injector->set_active_display(select->id);
      state_.monitor_tx->send(select->id);
      state_.send_ui(UiEvent{UiEvent::MonitorSelected{select->id}});
    } else if (auto* logging = std::get_if<WsClientMessage::SetExtendedLogging>(&message.value)) {
      state_.recorder->set_extended_logging(logging->enabled);
      log_target("zorvik_server::server")->info("Client set extended logging: {}", logging->enabled);
    } else if (auto* hotkey = std::get_if<WsClientMessage::Hotkey>(&message.value)) {
      state_.injector->send_hotkey(hotkey->key);
    } else if (auto* pointer = std::get_if<WsClientMessage::Pointer>(&message.value)) {
      pen_.on_pointer(pointer_input_from_message(*pointer), pointer->action);
    }
  }

  void on_client_info(const WsClientMessage::ClientInfo& message) {
    const ClientInfoFields fields = read_client_info(message.info);
    if (fields.extended_logging) state_.recorder->set_extended_logging(*fields.extended_logging);
    std::string device = fields.device.value_or("iPad");
    const bool is_usb = fields.is_usb.value_or(false);
    const std::string host = fields.host.value_or("");
    std::string label = is_usb ? "Wired USB (127.0.0.1)" : !host.empty() ? wifi_label(host) : "Wi-Fi LAN";
    // The client's own word on USB replaces what its address suggested.
    register_client(std::move(device), std::move(label), state_, id_, is_usb);
  }

  // Run once, whatever ended the loop.
  void end_steps() {
    pen_.end_steps();

    tick_.cancel();
    monitor_->set_notify(nullptr);
    monitor_.reset();
    ws_.control_callback();
    // Dropping the connection: no close frame. A read still pending ends
    // with an error and only marks this object, which it keeps alive.
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  WsStream ws_;
  asio::steady_timer wake_;
  asio::steady_timer tick_;
  SendGuard send_guard_;
  std::string device_;
  std::string label_;
  AppState state_;
  std::uint64_t id_;
  bool is_usb_;
  PenOwnership pen_;
  std::minstd_rand rng_;

  std::optional<MonitorReceiver> monitor_;
  MonitorReceiver::Received monitor_item_;
  beast::flat_buffer buffer_;
  std::size_t noted_capacity_ = 0;  // the buffer's capacity as last counted in the total
  std::string out_;
  bool read_done_ = false;
  beast::error_code read_error_;
  bool send_done_ = true;
  bool watchdog_running_ = false;
  bool idle_ = false;  // the loop waits with nothing to do
  bool tick_armed_ = false;
  std::uint64_t tick_generation_ = 0;

  Clock::time_point last_frame_at_;
  Clock::time_point next_ping_;
  Clock::time_point next_watchdog_;
};

}  // namespace

std::size_t ws_read_buffer_bytes_held() { return g_read_buffer_bytes_held.load(); }

// Not a coroutine itself: the session's frames are only its own.
asio::awaitable<void> run_ws_session(WsStream ws, HttpRequest upgrade, std::string device, std::string label,
                                     AppState state, std::uint64_t connection_id, bool is_usb,
                                     std::shared_ptr<const void> held) {
  auto session = std::make_shared<Session>(std::move(ws), std::move(device), std::move(label), std::move(state),
                                           connection_id, is_usb);
  return Session::run(std::move(session), std::move(upgrade), std::move(held));
}

}  // namespace zorvik
