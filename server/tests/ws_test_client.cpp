/*
 * Provides two test helpers: a recording wrapper around an injector, and a WebSocket client that
 * drives a server from test code. The recorder forwards each pointer and hotkey call to an inner
 * injector, then stores it under a mutex and wakes waiters through a condition variable. The
 * client connects and handshakes synchronously in its constructor, then hands the connection to a
 * background I/O thread. Sends are posted to that thread, and the caller blocks on a promise until
 * the write finishes or the timeout passes. A read chain fills an inbox that shares one mutex and
 * condition variable with the ping count and the closed flag.
 */
#include "ws_test_client.hpp"

#include <algorithm>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zorvik/core/mock_injector.hpp"

namespace zorvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- RecordingInjector -------------------------------------------------------

RecordingInjector::RecordingInjector(std::shared_ptr<Injector> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<MockInjector>()) {}

double RecordingInjector::inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x,
                                         std::int16_t tilt_y, std::int16_t twist, float x, float y, float pressure) {
  // The inner injector runs first, so the recorded timestamp is taken after it returns.
  const double micros = inner_->inject_pointer(action, button, tilt_x, tilt_y, twist, x, y, pressure);
  {
    std::lock_guard lock(mutex_);
    events_.push_back({action, button, tilt_x, tilt_y, x, y, pressure, std::chrono::steady_clock::now()});
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  changed_.notify_all();
  return micros;
}

void RecordingInjector::send_hotkey(std::string_view name) {
  inner_->send_hotkey(name);
  {
    std::lock_guard lock(mutex_);
    hotkeys_.emplace_back(name);
  }
  changed_.notify_all();
}

// Returns a copy, so callers can inspect it without holding the lock.
std::vector<InjectedEvent> RecordingInjector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingInjector::hotkeys() const {
  std::lock_guard lock(mutex_);
  return hotkeys_;
}

// Counts every event since construction or the last clear(), not only new ones, so call clear()
// first to wait for fresh events. Returns false if the timeout passes first.
bool RecordingInjector::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void RecordingInjector::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  hotkeys_.clear();
}

// True only when an Up appears before the last event. For example, Down, Move, Up, Move gives
// true; Down, Move, Up gives false; zero or one event gives false.
bool lifted_mid_stroke(const std::vector<InjectedEvent>& events) {
  return events.size() > 1 && std::any_of(events.begin(), events.end() - 1,
                                          [](const InjectedEvent& e) { return e.action == PointerAction::Up; });
}

// ---- WsClient ----------------------------------------------------------------

nlohmann::json WsClient::Message::json() const { return nlohmann::json::parse(data, nullptr, false); }

// Holds the state shared between caller threads and the I/O thread; mutex guards inbox, pings and
// closed.
struct WsClient::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending, such as when reading is disabled.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;
  std::chrono::milliseconds timeout{5000};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> inbox;
  std::size_t pings = 0;  // the server's WebSocket pings, each answered by the stream
  bool closed = false;

  // Chains reads so at most one is pending. Any error, including a normal close by the peer, sets
  // closed and ends the chain.
  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        {
          std::lock_guard lock(mutex);
          closed = true;
        }
        changed.notify_all();
        return;
      }
      // The buffer is copied out and then consumed, so the next read starts from an empty buffer.
      Message message{ws.got_text(), beast::buffers_to_string(buffer.data())};
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(message));
      }
      changed.notify_all();
      read_next();
    });
  }

  // Runs `start` on the I/O thread; it must call `done` once. False when that
  // did not happen within the time limit.
  template <class Start>
  bool run_on_io(Start start) {
    // The promise is shared because both the posted task and the done callback use it. After a
    // timeout it stays alive until the late completion sets it.
    auto finished = std::make_shared<std::promise<bool>>();
    auto future = finished->get_future();
    asio::post(io, [start = std::move(start), finished]() mutable {
      start([finished](bool ok) { finished->set_value(ok); });
    });
    // On timeout the operation may still finish later on the I/O thread.
    if (future.wait_for(timeout) != std::future_status::ready) return false;
    return future.get();
  }
};

WsClient::WsClient(std::uint16_t port, WsClientOptions options, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  impl.timeout = timeout;
  const std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  websocket::response_type response;
  bool done = false;
  // Starts as timed_out, so the failure branch is taken if run_for expires before any handler
  // runs.
  beast::error_code result = asio::error::timed_out;

  auto& lowest = beast::get_lowest_layer(impl.ws);
  lowest.expires_after(timeout);
  // Opening the socket first lets the receive buffer size be set before the connect.
  if (options.receive_buffer > 0) {
    beast::error_code ignored;
    lowest.socket().open(tcp::v4(), ignored);
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ignored);
  }
  // The handlers capture locals by reference; they run inside run_for on this thread, before the
  // constructor returns.
  lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    // The decorator adds an Origin header only when the options supply one.
    impl.ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    impl.ws.async_handshake(response, host, "/ws", [&](beast::error_code ec2) {
      result = ec2;
      done = true;
    });
  });
  // One time limit covers both connect and handshake. restart() is needed because run_for leaves
  // io stopped, and a later run or poll would otherwise return at once.
  impl.io.run_for(timeout);
  impl.io.restart();
  // Clears the handshake deadline so later reads on the open connection are not cut off.
  lowest.expires_never();
  if (!done || result) {
    // After an HTTP rejection this holds the server's status and body. After a connect failure or
    // a timeout it holds an empty default response.
    rejection_status_ = response.result_int();
    rejection_body_ = response.body();
    beast::error_code ignored;
    lowest.socket().close(ignored);
    // Runs the completions of operations cancelled by the close.
    impl.io.poll();
    return;
  }
  connected_ = true;
  impl.ws.binary(true);
  // Beast answers pings itself; this callback only counts them. It fires during reads, so pings go
  // uncounted when reading is off.
  impl.ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    {
      std::lock_guard lock(impl.mutex);
      ++impl.pings;
    }
    impl.changed.notify_all();
  });
  // Without the read chain, the inbox stays empty and closed is never set.
  if (options.read) impl.read_next();
  impl.work.emplace(impl.io.get_executor());
  // The thread uses impl by reference; the destructor joins it before impl_ is released.
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

WsClient::~WsClient() {
  // No thread exists if the constructor failed to connect.
  if (!impl_->thread.joinable()) return;
  drop();
  // Closing the socket ends every pending operation, so run() returns.
  impl_->work.reset();
  impl_->thread.join();
}

bool WsClient::send_text(const std::string& text) {
  auto payload = std::make_shared<std::string>(text);
  // connected_ is checked first, so a client that never connected fails at once instead of waiting
  // out the timeout. The payload is kept alive by the write handler. The text flag is set on the
  // I/O thread just before the write, because send_binary switches it.
  return connected_ && impl_->run_on_io([this, payload](auto done) {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(*payload),
                          [payload, done](beast::error_code ec, std::size_t) { done(!ec); });
  });
}

bool WsClient::send_binary(const void* data, std::size_t size) {
  auto payload = std::make_shared<std::string>(static_cast<const char*>(data), size);
  return connected_ && impl_->run_on_io([this, payload](auto done) {
    impl_->ws.binary(true);
    impl_->ws.async_write(asio::buffer(*payload),
                          [payload, done](beast::error_code ec, std::size_t) { done(!ec); });
  });
}

bool WsClient::send_frame(const PointerFrame& frame) {
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return send_binary(bytes, sizeof bytes);
}

bool WsClient::send_pointer(PointerAction action, float x, float y, float pressure) {
  // Fields not set here keep PointerFrame's defaults.
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.x = x;
  frame.y = y;
  frame.pressure = pressure;
  return send_frame(frame);
}

std::optional<WsClient::Message> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Nothing more can come once the connection has ended.
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  // The inbox is checked, not the wait result, so queued messages are still returned after the
  // connection has closed.
  if (impl_->inbox.empty()) return std::nullopt;
  Message message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

std::optional<nlohmann::json> WsClient::next_of_type(const std::string& type, std::chrono::milliseconds timeout) {
  // A single deadline is shared by all iterations, so skipped messages do not extend the total
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    auto json = message->json();
    // Binary messages, invalid JSON and other types are consumed and discarded.
    if (message->text && json.is_object() && json.value("type", "") == type) return json;
  }
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool WsClient::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pings >= count; });
}

bool WsClient::is_closed() {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

void WsClient::close() {
  if (!connected_) return;
  // The result is ignored. The close frame starts the closing handshake, and the read chain's
  // ending error then sets closed.
  impl_->run_on_io([this](auto done) {
    impl_->ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(!ec); });
  });
}

void WsClient::drop() {
  if (!connected_) return;
  impl_->run_on_io([this](auto done) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(impl_->ws).socket();
    // Ends the TCP connection with a FIN and no WebSocket close frame.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    done(true);
  });
}

void WsClient::reset() {
  if (!connected_) return;
  impl_->run_on_io([this](auto done) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(impl_->ws).socket();
    // A zero linger makes close() send a reset instead of a graceful FIN, discarding unsent data.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    done(true);
  });
}

}  // namespace zorvik::testing
