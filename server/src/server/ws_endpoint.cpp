#include "zorvik/server/ws_endpoint.hpp"

#include <memory>
#include <utility>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "zorvik/core/log.hpp"
#include "zorvik/server/connection_id.hpp"
#include "zorvik/server/host_check.hpp"
#include "zorvik/server/origin_check.hpp"
#include "zorvik/server/router.hpp"
#include "zorvik/server/ws_admission.hpp"
#include "zorvik/server/ws_session.hpp"

namespace zorvik {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxKeyLength = 24;  // base64 of the 16-byte nonce

// Largest message a client may send. A pointer frame is 24 bytes and the
// largest JSON message (client_info) a few hundred; a message over this
// ends the connection (close code 1009) instead of costing memory.
constexpr std::size_t kMaxClientMessageBytes = 4096;

HttpResponse plain_response(const HttpRequest& request, http::status status, std::string body) {
  HttpResponse response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The checks the WebSocket handshake itself makes; a request that fails one
// would be refused by the accept anyway, so it is refused here, before it
// can take a connection id.
std::optional<HttpResponse> upgrade_rejection(const HttpRequest& request, const ConnectionInfo& info) {
  auto bad = [&](const char* why) { return plain_response(request, http::status::bad_request, why); };
  if (request.version() != 11 || request.method() != http::verb::get || !websocket::is_upgrade(request)) {
    return bad("Not a WebSocket upgrade request");
  }
  if (request.find(http::field::host) == request.end()) return bad("Missing Host header");
  auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end() || key->value().empty() || key->value().size() > kMaxKeyLength) {
    return bad("Missing or invalid Sec-WebSocket-Key header");
  }
  auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13") {
    auto response = plain_response(request, http::status::upgrade_required, "Unsupported WebSocket version");
    response.set(http::field::sec_websocket_version, "13");
    return response;
  }
  if (!info.can_upgrade) return bad("Connection cannot be upgraded");
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

template <class Strand>
std::optional<WsStream> rehome(tcp::socket socket, Strand strand) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto handle = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(strand);
  moved.assign(endpoint.protocol(), handle, ec);
  if (ec) {
    ::close(handle);
    return std::nullopt;
  }
  return std::optional<WsStream>(std::in_place, std::move(moved), kMaxClientMessageBytes);
}

// Moves the socket onto a strand of its own, so that every handler of the
// session (reads, writes, timers) runs one at a time.
std::optional<WsStream> stream_on_strand(beast::tcp_stream stream) {
  tcp::socket socket = stream.release_socket();
  // A strand over the io_context's own executor fits inside the type-erased
  // executor the stream keeps; a strand over a type-erased executor does
  // not, and would cost a heap allocation on every handler of the session.
  asio::any_io_executor executor = socket.get_executor();
  if (const auto* outer = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = outer->get_inner_executor();
  } else if (const auto* own = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    executor = own->get_inner_executor();
  }
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    auto strand = asio::make_strand(*io);
    return rehome(std::move(socket), std::move(strand));
  }
  auto strand = asio::make_strand(executor);
  return rehome(std::move(socket), std::move(strand));
}

// The stream's settings for the handshake and the session; the handshake
// itself is the session's first step.
void prepare_stream(WsStream& ws) {
  ws.read_message_max(kMaxClientMessageBytes);
  // The session ends silent peers itself; the stream keeps only the handshake limits.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The 101 answer carries the cross-origin headers like every other answer.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    add_cors_headers(response);
  }));
}

}  // namespace

std::optional<HttpResponse> refuse_untrusted_host(const HttpRequest& request) {
  const auto host = request.find(http::field::host);
  if (host == request.end()) return std::nullopt;
  const std::string_view value(host->value().data(), host->value().size());
  if (is_trusted_host(value, own_host_name())) return std::nullopt;
  // The Host is the client's text: bytes outside visible ASCII are written
  // as escapes, so it cannot forge log lines.
  std::string shown;
  for (unsigned char c : value) {
    if (c >= 32 && c <= 126 && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 15]);
    }
  }
  log_target("zorvik_server::server")->warn("Blocked request for untrusted Host: {}", shown);
  return plain_response(request, http::status::forbidden, "Forbidden Origin");
}

std::string client_address(const HttpRequest& request, const ConnectionInfo& info) {
  if (info.peer) return info.peer->to_string();
  auto forwarded = request.find("x-forwarded-for");
  if (forwarded != request.end()) {
    std::string_view value(forwarded->value().data(), forwarded->value().size());
    if (is_visible_ascii(value)) return std::string(trim(value.substr(0, value.find(','))));
  }
  return "127.0.0.1";
}

AddressClass address_class(std::string_view address) {
  if (address.size() >= 10 && address.substr(0, 10) == "172.20.10.") return {"Apple iPad (Wired USB)", true};
  if (address == "127.0.0.1") return {"Local Device (USB / Loopback)", true};
  return {"Apple iPad (Wi-Fi)", false};
}

HandlerResult ws_upgrade(const AppState& state, const HttpRequest& request, const ConnectionInfo& info) {
  if (auto rejection = upgrade_rejection(request, info)) return std::move(*rejection);
  if (auto refused = refuse_untrusted_host(request)) return std::move(*refused);

  switch (check_ws_origin(request, state.port)) {
    case OriginVerdict::Admitted:
      break;
    case OriginVerdict::NullOrigin:
      log_target("zorvik_server::server")->warn("Blocked WebSocket connection with Origin: null");
      return plain_response(request, http::status::forbidden, "Cross-Site WebSocket Hijacking Blocked");
    case OriginVerdict::Forbidden: {
      const auto origin = request[http::field::origin];
      log_target("zorvik_server::server")
          ->warn("Blocked untrusted CSWSH WebSocket origin: {}", std::string_view(origin.data(), origin.size()));
      return plain_response(request, http::status::forbidden, "Forbidden Origin");
    }
  }

  WsSlot slot = take_ws_slot();
  if (!slot) {
    log_target("zorvik_server::server")
        ->warn("Refused a WebSocket connection: {} are open, the most allowed", live_ws_connections());
    auto response = plain_response(request, http::status::service_unavailable, "Too many WebSocket connections");
    // Closed after the answer, so a refused client holds no descriptor either.
    response.keep_alive(false);
    response.set(http::field::retry_after, "5");
    return response;
  }

  std::string address = client_address(request, info);
  AddressClass described = address_class(address);
  const std::uint64_t connection_id = next_connection_id();

  return WebSocketHandover{[state, device = std::move(described.device), label = std::move(address), connection_id,
                            is_usb = described.is_usb,
                            slot](beast::tcp_stream stream, HttpRequest upgrade, std::string already_read) {
    auto ws = stream_on_strand(std::move(stream));
    if (!ws) return;
    ws->next_layer().put_back(std::move(already_read));
    prepare_stream(*ws);
    auto executor = ws->get_executor();
    asio::co_spawn(executor,
                   run_ws_session(std::move(*ws), std::move(upgrade), device, label, state, connection_id, is_usb,
                                  slot),
                   asio::detached);
  }};
}

}  // namespace zorvik
