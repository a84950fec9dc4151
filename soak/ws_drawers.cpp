// Drawing clients: each connects to /ws, says who it is, draws strokes of
// binary pointer frames with pings beside them, and at random ends a stroke
// with up or leave, or vanishes in the middle of it, then comes back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "traffic.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik::soak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

// Every awaited operation returns its error code in a tuple instead of throwing, so a lost or
// closed connection becomes a value that the loops below test and stop on.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Wall-clock milliseconds since the epoch, not steady time, because the value goes into the ping's
// "time" field.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The timer's error is dropped, so a cancelled wait simply ends the pause early.
net::awaitable<void> pause(std::chrono::milliseconds ms) {
  net::steady_timer timer(co_await net::this_coro::executor, ms);
  co_await timer.async_wait(kUseTuple);
}

// Reads (and drops) everything the server sends until the connection ends.
net::awaitable<void> drain(std::shared_ptr<WsStream> ws, TrafficCounts& counts) {
  beast::flat_buffer buffer;
  for (;;) {
    // Ends only on an error, which includes the socket being closed by session() or by a vanishing
    // stroke; the shared_ptr keeps the stream alive for this detached read after session() has
    // returned.
    auto [ec, n] = co_await ws->async_read(buffer, kUseTuple);
    if (ec) co_return;
    buffer.consume(buffer.size());
    ++counts.messages_received;
  }
}

class Drawer {
 public:
  // Each drawer gets a fixed seed from its index (index 0 gives 17, index 1 gives 7936), so every
  // run repeats the same random choices per drawer.
  Drawer(const TrafficPlan& plan, TrafficCounts& counts, int index)
      : plan_(plan), counts_(counts), index_(index), rng_(static_cast<unsigned>(index) * 7919u + 17u) {}

  // A session that starts before the plan's end finishes its current stroke before returning, so
  // drawing can run slightly past until.
  net::awaitable<void> run() {
    while (Clock::now() < plan_.until) {
      co_await session();
      co_await pause(std::chrono::milliseconds(pick(0, 400)));
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  float unit() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_); }

  net::awaitable<bool> send_frame(WsStream& ws, PointerAction action, float x, float y, float pressure) {
    PointerFrame frame;
    frame.action = static_cast<std::uint8_t>(action);
    frame.x = x;
    frame.y = y;
    frame.pressure = pressure;
    // Tilt is drawn from -60..60 and roll from 0..359, so the frames carry varied orientation
    // values.
    frame.tilt_x = static_cast<std::int16_t>(pick(-60, 60));
    frame.tilt_y = static_cast<std::int16_t>(pick(-60, 60));
    frame.roll = static_cast<std::int16_t>(pick(0, 359));
    std::uint8_t bytes[kPointerFrameSize];
    encode_pointer_frame(frame, bytes);
    // The stream has a single binary/text flag and send_text switches it to text, so it must be
    // set before every binary write.
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes, sizeof bytes), kUseTuple);
    if (ec) co_return false;
    ++counts_.frames_sent;
    co_return true;
  }

  net::awaitable<bool> send_text(WsStream& ws, const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(text), kUseTuple);
    co_return !ec;
  }

  net::awaitable<bool> maybe_ping(WsStream& ws) {
    // At most one ping per 500 ms; session() resets next_ping_ to now, so the first call in each
    // session sends one.
    if (Clock::now() < next_ping_) co_return true;
    next_ping_ = Clock::now() + std::chrono::milliseconds(500);
    // The rtt is a whole number from 1 to 30 plus .5; for example, a pick of 12 gives "rtt":12.5.
    co_return co_await send_text(ws, "{\"type\":\"ping\",\"time\":" + std::to_string(wall_ms()) +
                                         ",\"rtt\":" + std::to_string(pick(1, 30)) + ".5}");
  }

  net::awaitable<void> session() {
    const auto executor = co_await net::this_coro::executor;
    // Shared, not local, because the detached drain coroutine keeps using the stream after this
    // coroutine ends.
    auto ws = std::make_shared<WsStream>(executor);
    auto& tcp_stream = beast::get_lowest_layer(*ws);
    // One 5 s deadline covers both connect and handshake; it is cleared at 488 so that it cannot
    // cut off drawing or draining later.
    tcp_stream.expires_after(std::chrono::seconds(5));
    auto [cec] = co_await tcp_stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), plan_.port),
                                                   kUseTuple);
    const std::string host = "127.0.0.1:" + std::to_string(plan_.port);
    if (!cec) {
      ws->set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
        req.set(beast::http::field::origin, "http://" + host);
      }));
      auto [hec] = co_await ws->async_handshake(host, "/ws", kUseTuple);
      // The handshake error is folded into cec, so a single test counts either kind of failure as
      // a connect failure.
      cec = hec;
    }
    tcp_stream.expires_never();
    if (cec) {
      ++counts_.ws_connect_failures;
      co_return;
    }
    ++counts_.ws_connects;
    // Spawned on this session's executor, which is the drawer's strand, so the reader's handlers
    // never run at the same time as the writer's.
    net::co_spawn(executor, drain(ws, counts_), net::detached);

    bool alive = co_await send_text(*ws, "{\"type\":\"client_info\",\"info\":{\"device\":\"Soak " +
                                             std::to_string(index_) + "\",\"is_usb\":false,\"is_pwa\":false}}");
    next_ping_ = Clock::now();
    // Each session draws 1 to 6 strokes and stops early if the connection is lost or the plan
    // ends.
    const int strokes = pick(1, 6);
    for (int s = 0; alive && s < strokes && Clock::now() < plan_.until; ++s) {
      alive = co_await stroke(*ws);
      // Between strokes the pen hovers a little.
      for (int h = pick(0, 5); alive && h > 0; --h) {
        // The && short-circuits, so a ping is attempted only after a hover frame was sent.
        alive = co_await send_frame(*ws, PointerAction::Hover, unit(), unit(), 0.0f) && co_await maybe_ping(*ws);
        co_await pause(std::chrono::milliseconds(pick(5, 30)));
      }
    }
    // About half of the sessions send a close frame; the rest just drop the connection.
    if (alive && pick(0, 1) == 0) {
      // A refused close is fine: the socket is closed right after anyway.
      auto [close_ec] = co_await ws->async_close(websocket::close_code::normal, kUseTuple);
      (void)close_ec;
    }
    beast::error_code ignored;
    // Closing the socket makes drain's pending read fail, which lets drain finish.
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_stream.socket().close(ignored);
  }

  // False when the connection is gone (vanished on purpose or lost).
  net::awaitable<bool> stroke(WsStream& ws) {
    // Counted before any frame is sent, so strokes that vanish or fail are included.
    ++counts_.strokes;
    float x = unit(), y = unit();
    if (!co_await send_frame(ws, PointerAction::Down, x, y, unit())) co_return false;
    const int moves = pick(5, 80);
    // One stroke in ten picks a vanish point from 0 to moves inclusive; if it picks moves itself,
    // the loop never reaches it. For example, with moves = 20 and a pick of 20, the stroke
    // completes.
    const int vanish_at = pick(0, 9) == 0 ? pick(0, moves) : -1;
    for (int m = 0; m < moves; ++m) {
      if (m == vanish_at) {
        ++counts_.vanished_mid_stroke;
        beast::error_code ignored;
        // The socket is closed with no close frame, so the server sees the connection drop while
        // the pen is down.
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return false;
      }
      // A random walk: each axis moves at most 0.01 per step and is kept within [0, 1].
      x = std::clamp(x + (unit() - 0.5f) * 0.02f, 0.0f, 1.0f);
      y = std::clamp(y + (unit() - 0.5f) * 0.02f, 0.0f, 1.0f);
      if (!co_await send_frame(ws, PointerAction::Move, x, y, unit())) co_return false;
      if (!co_await maybe_ping(ws)) co_return false;
      co_await pause(std::chrono::milliseconds(pick(4, 16)));
    }
    // Eight of ten strokes end with Up and two with Leave.
    const auto end = pick(0, 9) < 8 ? PointerAction::Up : PointerAction::Leave;
    co_return co_await send_frame(ws, end, x, y, 0.0f);
  }

  const TrafficPlan& plan_;
  TrafficCounts& counts_;
  int index_;
  std::minstd_rand rng_;
  Clock::time_point next_ping_;
};

}  // namespace

void run_ws_drawers(const TrafficPlan& plan, TrafficCounts& counts, unsigned threads) {
  net::io_context io;
  std::vector<std::unique_ptr<Drawer>> drawers;
  for (int i = 0; i < plan.drawers; ++i) {
    // The drawers live in this vector until io.run() returns, because their coroutines use this.
    drawers.push_back(std::make_unique<Drawer>(plan, counts, i));
    // A strand each: a client's writer and its reader share one stream.
    net::co_spawn(net::make_strand(io), drawers.back()->run(), net::detached);
  }
  std::vector<std::thread> workers;
  // The caller is one of the threads, so passing 0 or 1 runs everything on the calling thread
  // alone.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  // Returns once no work is left, that is, once every drawer's run and every drain have ended.
  io.run();
  for (auto& w : workers) w.join();
}

}  // namespace zorvik::soak
