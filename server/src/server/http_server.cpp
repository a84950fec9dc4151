#include "zorvik/server/http_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http2_connection.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

std::shared_ptr<spdlog::logger> server_log() {
  static const auto logger = log_target("zorvik_server::server");
  return logger;
}

// Reads until the buffer either starts with the HTTP/2 client preface or
// can no longer be its beginning. False on a read error or end of stream.
net::awaitable<bool> read_protocol_start(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& is_http2) {
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), detail::kHttp2Preface.size());
    if (seen.substr(0, n) != detail::kHttp2Preface.substr(0, n)) {
      is_http2 = false;
      co_return true;
    }
    if (n == detail::kHttp2Preface.size()) {
      is_http2 = true;
      co_return true;
    }
    auto [ec, bytes] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
    if (ec) co_return false;
    buffer.commit(bytes);
  }
}

// An answer the server gives itself (bad or oversized request), after which
// it closes the connection.
HttpResponse error_response(http::status status, std::string body) {
  HttpResponse response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  add_cors_headers(response);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::optional<HttpResponse> answer_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    return error_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }
  if (ec == http::error::buffer_overflow) {
    return error_response(http::status::bad_request, "Chunk header or trailer section too large");
  }
  if (ec == http::error::header_limit) {
    return error_response(http::status::request_header_fields_too_large, "Request header fields too large");
  }
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message && ec != http::error::need_more && ec != http::error::need_buffer) {
    return error_response(http::status::bad_request, "Malformed HTTP request");
  }
  return std::nullopt;  // timeout, reset, end of stream: nobody to answer
}

net::awaitable<void> write_and_close(beast::tcp_stream& stream, HttpResponse response,
                                     const HttpServerOptions& options) {
  stream.expires_after(options.write_timeout);
  co_await http::async_write(stream, response, kUseTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

net::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Router& router,
                                 ConnectionInfo info, const HttpServerOptions& options) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);

    // One deadline covers the idle wait and the whole request, so a client
    // that trickles bytes cannot hold the connection open.
    stream.expires_after(options.request_timeout);
    auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (header_ec) {
      if (auto answer = answer_for_read_error(header_ec)) co_await write_and_close(stream, std::move(*answer), options);
      co_return;
    }
    const auto& header = parser.get();
    if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue") &&
        !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(stream, net::buffer(kContinue), kUseTuple);
      if (ec) co_return;
    }
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (body_ec) {
      if (auto answer = answer_for_read_error(body_ec)) co_await write_and_close(stream, std::move(*answer), options);
      co_return;
    }

    HttpRequest request = parser.release();
    info.can_upgrade = request.version() == 11;
    if (detail::is_h2c_upgrade(request)) {
      static constexpr std::string_view kSwitching =
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(kSwitching), kUseTuple);
      if (ec) co_return;
      co_await detail::serve_http2(stream, buffer, router, info, options, std::move(request));
      co_return;
    }
    HandlerResult result = error_response(http::status::internal_server_error, "Internal Server Error");
    try {
      result = router.handle(request, info);
    } catch (const std::exception& e) {
      // Answered with the 500 above, and the connection closed.
      server_log()->error("Request handler failed: {}", e.what());
      request.keep_alive(false);
    }

    if (auto* handover = std::get_if<WebSocketHandover>(&result)) {
      // The WebSocket session owns the connection from here on, and the
      // bytes already read after the request are the start of its stream.
      stream.expires_never();
      std::string already_read(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
      handover->start(std::move(stream), std::move(request), std::move(already_read));
      co_return;
    }

    auto& response = std::get<HttpResponse>(result);
    // A handler may ask to close after its answer (a refused upgrade).
    const bool keep_alive = request.keep_alive() && response.keep_alive();
    response.version(request.version() == 10 ? 10 : 11);
    response.keep_alive(keep_alive);
    stream.expires_after(options.write_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, response, kUseTuple);
    if (write_ec) co_return;
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      std::shared_ptr<const HttpServerOptions> options) {
  ConnectionInfo info;
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) info.peer = peer.address();
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(options->read_buffer_limit);
  stream.expires_after(options->request_timeout);
  bool is_http2 = false;
  if (!co_await read_protocol_start(stream, buffer, is_http2)) co_return;
  if (is_http2) {
    co_await detail::serve_http2(stream, buffer, *router, info, *options);
  } else {
    co_await serve_http1(stream, buffer, *router, info, *options);
  }
}

bool concerns_one_connection(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused;
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                 std::shared_ptr<const HttpServerOptions> options, ConnectionExecutors executors) {
  const auto executor = acceptor.get_executor();
  for (;;) {
    // Each connection on a strand of its own: of the next io_context in turn
    // when there are several, else of the listener's.
    auto connection_strand = executors.empty() ? net::any_io_executor(net::make_strand(executor))
                                               : net::any_io_executor(net::make_strand(executors.next()));
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand, kUseTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (concerns_one_connection(ec)) continue;
      server_log()->error("Failed to accept a connection: {}", ec.message());
      net::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    const auto connection_executor = socket.get_executor();
    net::co_spawn(connection_executor, serve_connection(std::move(socket), router, options), net::detached);
  }
}

}  // namespace

void run_http_server(tcp::acceptor acceptor, std::shared_ptr<const Router> router, HttpServerOptions options,
                     ConnectionExecutors executors) {
  const auto executor = acceptor.get_executor();
  net::co_spawn(executor,
                accept_loop(std::move(acceptor), std::move(router),
                            std::make_shared<const HttpServerOptions>(options), std::move(executors)),
                net::detached);
}

}  // namespace zorvik
