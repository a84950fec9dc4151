// TEMPORARY stand-in until the origin check lands on main with the
// WebSocket endpoint; that version replaces this file whole at merge.
#include "zorvik/server/origin_check.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace zorvik {

namespace {
// True when each byte is a tab or printable ASCII (32 to 126); an empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}
}  // namespace

// The literal "null" gets its own verdict; an Origin that is no URI, or has no authority or an
// empty host, is forbidden.
OriginVerdict check_ws_origin(const HttpRequest& request, std::uint16_t port) {
  const auto origin_it = request.find(boost::beast::http::field::origin);
  if (origin_it == request.end() || !visible_ascii(origin_it->value())) return OriginVerdict::Admitted;
  const std::string_view origin = origin_it->value();
  if (origin == "null") return OriginVerdict::NullOrigin;
  const auto uri = boost::urls::parse_uri(origin);
  if (!uri || !uri->has_authority() || uri->encoded_host().empty()) return OriginVerdict::Forbidden;
  const std::uint16_t origin_port = uri->has_port() ? uri->port_number() : 80;
  if (origin_port != port) return OriginVerdict::Forbidden;
  // The host keeps IPv6 brackets, so it compares with "[::1]"; any other host must equal the Host
  // header's host exactly, case included.
  const std::string host(uri->encoded_host_and_port().substr(0, uri->encoded_host().size()));
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return OriginVerdict::Admitted;
  const auto host_it = request.find(boost::beast::http::field::host);
  if (host_it == request.end() || !visible_ascii(host_it->value())) return OriginVerdict::Forbidden;
  std::string_view host_header = host_it->value();
  // The Host port is cut off: "[::1]:8080" becomes "[::1]" and "box.local:8080" becomes
  // "box.local".
  if (host_header.starts_with('[')) {
    host_header = host_header.substr(0, host_header.find(']') + 1);
  } else {
    host_header = host_header.substr(0, host_header.find(':'));
  }
  return host_header == host ? OriginVerdict::Admitted : OriginVerdict::Forbidden;
}

}  // namespace zorvik
