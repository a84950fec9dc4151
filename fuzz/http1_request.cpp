// An HTTP/1.1 request parsed from bytes with the server's own limits, then
// answered by the router: no handler throws, every answer carries the
// cross-origin headers, and only GET /ws (in origin or absolute form) hands
// the connection over. A
// request asking for h2c goes to the HTTP/2 connection instead, as stream 1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "fuzz_server.hpp"
#include "http2_connection.hpp"
#include "zorvik/server/http_server.hpp"

using namespace zorvik;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HttpServerOptions limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  HttpRequest request = parser.release();

  // The peer alternates between this machine and one on the LAN, which is
  // all the router looks at.
  ConnectionInfo info;
  info.peer = boost::asio::ip::make_address(size % 2 == 0 ? "127.0.0.1" : "192.168.1.5");
  info.can_upgrade = request.version() == 11;

  // A request that asks for h2c is answered as stream 1 of an HTTP/2
  // connection, with the settings it carries.
  if (detail::is_h2c_upgrade(request)) {
    const HttpServerOptions options;
    detail::Http2Connection connection(fuzz::router(), info, options);
    std::string out;
    if (connection.upgrade(request)) ZORVIK_FUZZ_CHECK(connection.take_output(out) && !out.empty());
    return 0;
  }

  auto result = fuzz::router().handle(request, info);
  if (std::holds_alternative<WebSocketHandover>(result)) {
    ZORVIK_FUZZ_CHECK(request.method() == http::verb::get);
    // "/ws?x=1" as sent, or "http://host/ws" in the absolute form a
    // server must also accept.
    const std::string_view target = request.target();
    std::string_view path;
    if (target.starts_with('/')) {
      path = target.substr(0, target.find_first_of("?#"));
    } else if (const auto uri = boost::urls::parse_absolute_uri(target)) {
      path = uri->encoded_path();
    }
    ZORVIK_FUZZ_CHECK(path == "/ws");
    return 0;
  }
  const auto& response = std::get<HttpResponse>(result);
  const unsigned status = response.result_int();
  ZORVIK_FUZZ_CHECK(status >= 200 && status <= 599);
  ZORVIK_FUZZ_CHECK(response["access-control-allow-origin"] == "*");
  ZORVIK_FUZZ_CHECK(!response["vary"].empty());
  if (request.method() == http::verb::options) {
    ZORVIK_FUZZ_CHECK(status == 200 && response.body().empty());
  }
  return 0;
}
