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
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// Closing the WebSocket stream shuts the TCP stream underneath.
inline void teardown(boost::beast::role_type role, WsScanningStream& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, WsScanningStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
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
