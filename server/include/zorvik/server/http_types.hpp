#pragma once
// What the HTTP server hands to route handlers, and what they give back.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zorvik {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Connection information the server attaches to every request it serves.
struct ConnectionInfo {
  std::optional<boost::asio::ip::address> peer;  // the peer's IP address, when known
  bool can_upgrade = false;                      // an HTTP/1.1 connection that can switch protocols
};

// A handler's answer that hands the connection over to a WebSocket session:
// `start` takes the connection, the validated request and the bytes the
// server had already read after the request (the client's first frames,
// when it sent them in the same write), answers 101 and runs the session as
// a task of its own.
struct WebSocketHandover {
  std::function<void(boost::beast::tcp_stream stream, HttpRequest request, std::string already_read)> start;
};

using HandlerResult = std::variant<HttpResponse, WebSocketHandover>;

}  // namespace zorvik
