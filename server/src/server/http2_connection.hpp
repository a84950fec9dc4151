#pragma once
// HTTP/2 without TLS (prior knowledge) on an accepted connection.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "zorvik/server/http_server.hpp"

namespace zorvik::detail {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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
