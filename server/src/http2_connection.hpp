#pragma once
// HTTP/2 without TLS (prior knowledge) on an accepted connection.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "zorvik/server/http_server.hpp"

namespace zorvik::detail {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it. `buffer` holds what was
// already read, the client preface included.
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         const Router& router, ConnectionInfo info,
                                         const HttpServerOptions& options);

}  // namespace zorvik::detail
