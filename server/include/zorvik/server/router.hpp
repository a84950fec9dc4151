#pragma once
// The HTTP routes of the server, in order, with the cross-origin layer.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_types.hpp"

namespace zorvik {

class Router {
 public:
  virtual ~Router() = default;
  // Answers one request; thread-safe, called concurrently from worker threads.
  virtual HandlerResult handle(HttpRequest& request, const ConnectionInfo& info) const = 0;
};

std::shared_ptr<const Router> build_router(AppState state);

// Largest body POST /api/config accepts (2 MiB); larger ones are answered 413.
inline constexpr std::size_t kMaxJsonBodyBytes = 2 * 1024 * 1024;

// The cross-origin headers every answer carries; the server also adds them
// to the answers it gives itself (malformed or oversized requests).
void add_cors_headers(HttpResponse& response);

// Whether a peer may stop the server: IPv4 127.0.0.0/8 and IPv6 ::1 only
// (an IPv4-mapped address does not count). No peer address: not loopback.
bool is_loopback_peer(const std::optional<boost::asio::ip::address>& peer);

// Percent-decodes a path; nothing when the result is not valid UTF-8.
// Malformed escapes ("%zz", a lone "%") are kept as written.
std::optional<std::string> percent_decode_path(std::string_view path);

bool is_valid_utf8(std::string_view text);

}  // namespace zorvik
