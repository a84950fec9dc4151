#pragma once
// The layer under a session's WebSocket stream: a TCP socket whose reads
// also pass every byte through a WsFrameScanner. (A plain socket: the
// session keeps its own deadlines, so it needs no timed stream.) With it the session knows
// when the WebSocket stream already holds the next pointer frame whole, and
// reads it at once instead of through another completion.
//
// Synchronous reads and writes never touch the socket: the session reads
// synchronously only what the scanner says is buffered whole, so a call
// that would need the socket means something went wrong, and it fails
// rather than block the thread.
//
// It also closes the connection when the WebSocket stream is done with it
// (teardown below), in a way that lets the close frame reach the client.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "zorvik/server/ws_frame_scanner.hpp"

namespace zorvik {

class WsScanningStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  WsScanningStream(next_layer_type stream, std::size_t message_limit)
      : stream_(std::move(stream)), scanner_(message_limit) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }
  const next_layer_type& next_layer() const noexcept { return stream_; }

  WsFrameScanner& scanner() noexcept { return scanner_; }

  // Bytes of the stream already taken off the socket by someone else (the
  // HTTP reader, which read them along with the upgrade request): the
  // first reads give them back, in order, before anything more is read
  // from the socket.
  void put_back(std::string bytes) {
    if (bytes.empty()) return;
    put_back_ = std::make_unique<PutBack>(PutBack{std::move(bytes), 0});
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (put_back_) {
            const std::size_t n = take_put_back(buffers);
            // Completed through the executor, never inside the initiating call.
            auto executor = boost::asio::get_associated_executor(handler, stream_.get_executor());
            boost::asio::post(executor,
                              boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
            return;
          }
          stream_.async_read_some(buffers, Scanned<decltype(handler), MutableBuffers>{std::move(handler), buffers,
                                                                                      &scanner_});
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return stream_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::beast::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers&, boost::beast::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    write_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  // The read's own handler, run once the scanner has seen the bytes.
  template <class Handler, class MutableBuffers>
  struct Scanned {
    Handler handler;
    MutableBuffers buffers;
    WsFrameScanner* scanner;

    void operator()(boost::beast::error_code ec, std::size_t bytes) {
      std::size_t left = bytes;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer part(*it);
        const std::size_t n = part.size() < left ? part.size() : left;
        scanner->scan(part.data(), n);
        left -= n;
      }
      std::move(handler)(ec, bytes);
    }
  };

 private:
  struct PutBack {
    std::string bytes;
    std::size_t taken = 0;
  };

  template <class MutableBuffers>
  std::size_t take_put_back(const MutableBuffers& buffers) {
    const auto& bytes = put_back_->bytes;
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes) + put_back_->taken);
    scanner_.scan(bytes.data() + put_back_->taken, n);
    put_back_->taken += n;
    if (put_back_->taken == bytes.size()) put_back_.reset();
    return n;
  }

  next_layer_type stream_;
  WsFrameScanner scanner_;
  std::unique_ptr<PutBack> put_back_;  // only while there are bytes to give back
};

// When the stream is done with the connection (after its close frame), the
// server closes the socket. A socket closed while the client's data is
// still unread is reset by the kernel, and the reset also throws away what
// is still queued for the client: the close frame, the last answers. So the
// server first shuts its sending side, then reads and discards what the
// client still sends until the client closes its side, or at most this
// long or this much, and only then closes; a client still sending past
// that is simply closed.
inline constexpr std::chrono::milliseconds kTeardownDrainTime{1000};
inline constexpr std::size_t kTeardownDrainBytes = 256 * 1024;

namespace detail {

// The asynchronous teardown above, on the socket's own executor.
class DrainThenClose {
 public:
  using socket_type = boost::asio::ip::tcp::socket;

  explicit DrainThenClose(socket_type& socket) : socket_(socket) {}

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}) {
    if (!limit_) {
      start();
      socket_.async_wait(socket_type::wait_read, std::move(self));
      return;
    }
    while (!ec && !limit_->expired && drained_ <= kTeardownDrainBytes) {
      char discarded[2048];
      drained_ += socket_.read_some(boost::asio::buffer(discarded), ec);
      if (ec == boost::asio::error::would_block) {
        socket_.async_wait(socket_type::wait_read, std::move(self));
        return;
      }
    }
    // The client's end of stream, or a limit reached: closed as meant.
    if (ec == boost::asio::error::eof || limit_->expired) ec = {};
    limit_->timer.cancel();
    boost::beast::error_code ignored;
    socket_.close(ignored);
    self.complete(ec);
  }

 private:
  struct Limit {
    explicit Limit(const socket_type::executor_type& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool expired = false;
  };

  void start() {
    limit_ = std::make_shared<Limit>(socket_.get_executor());
    boost::beast::error_code ignored;
    socket_.non_blocking(true, ignored);  // the drain never blocks the thread
    socket_.shutdown(socket_type::shutdown_send, ignored);
    limit_->timer.expires_after(kTeardownDrainTime);
    // Ends the wait for the client. Holds the limit only weakly: the
    // operation, which owns it, has ended when it is gone.
    limit_->timer.async_wait([weak = std::weak_ptr<Limit>(limit_), &socket = socket_](boost::beast::error_code ec) {
      const auto limit = weak.lock();
      if (ec || !limit) return;
      limit->expired = true;
      boost::beast::error_code ignored;
      socket.cancel(ignored);
    });
  }

  socket_type& socket_;
  std::shared_ptr<Limit> limit_;
  std::size_t drained_ = 0;
};

}  // namespace detail

// Closing the WebSocket stream closes the TCP stream underneath (always as
// the server: this stream serves clients only). The synchronous form, which
// the session never needs, does not wait for the client: it discards only
// what has already arrived.
inline void teardown(boost::beast::role_type, WsScanningStream& stream, boost::beast::error_code& ec) {
  auto& socket = stream.next_layer();
  boost::beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  while (drained <= kTeardownDrainBytes) {
    char discarded[2048];
    drained += socket.read_some(boost::asio::buffer(discarded), ec);
    if (ec) break;
  }
  if (ec == boost::asio::error::eof || ec == boost::asio::error::would_block || !ec) ec = {};
  socket.close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type, WsScanningStream& stream, Handler&& handler) {
  boost::asio::async_compose<std::decay_t<Handler>, void(boost::beast::error_code)>(
      detail::DrainThenClose(stream.next_layer()), handler, stream.next_layer());
}

}  // namespace zorvik

// The wrapped handler keeps the executor, allocator and cancellation slot of
// the handler it wraps, as the read's caller expects.
template <template <class, class> class Associator, class Handler, class MutableBuffers, class DefaultCandidate>
struct boost::asio::associator<Associator, zorvik::WsScanningStream::Scanned<Handler, MutableBuffers>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zorvik::WsScanningStream::Scanned<Handler, MutableBuffers>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const zorvik::WsScanningStream::Scanned<Handler, MutableBuffers>& h,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
