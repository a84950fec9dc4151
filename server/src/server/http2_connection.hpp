#pragma once
// HTTP/2 without TLS (prior knowledge) on an accepted connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "zorvik/server/http_server.hpp"

namespace zorvik::detail {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One HTTP/2 server connection as a byte-in, byte-out machine: the socket
// loop below feeds it what arrives and writes what it gives, so it can also
// be driven from a buffer.
class Http2Connection {
 public:
  Http2Connection(const Router& router, ConnectionInfo info, const HttpServerOptions& options);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // False when the peer sent something the session cannot accept.
  bool receive(const void* data, std::size_t size);
  // Appends everything the session wants to send now; false on a fatal error.
  bool take_output(std::string& out);
  // Takes over an HTTP/1.1 request that asked for h2c as stream 1.
  bool upgrade(HttpRequest request);
  // False once both sides are done with the connection.
  bool wants_io() const;
  // Streams the connection still holds state for.
  std::size_t open_streams() const;
  // When the connection idles out: renewed only by requests, not by PING or SETTINGS.
  std::chrono::steady_clock::time_point idle_deadline() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves the connection until either side ends it. `buffer` holds what was
// already read (the client preface, or part of it). With `upgraded`, the
// connection switched from HTTP/1.1 ("Upgrade: h2c", 101 already sent) and
// that request is answered as stream 1.
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         const Router& router, ConnectionInfo info,
                                         const HttpServerOptions& options,
                                         std::optional<HttpRequest> upgraded = std::nullopt);

// An HTTP/1.1 request that asks to switch to HTTP/2 and can: no body, and
// valid HTTP2-Settings.
bool is_h2c_upgrade(const HttpRequest& request);

}  // namespace zorvik::detail
