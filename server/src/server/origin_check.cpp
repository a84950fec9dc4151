#include "zorvik/server/origin_check.hpp"

#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>

namespace zorvik {

namespace {

namespace http = boost::beast::http;

// Header values a browser can send as text: tab and the printable ASCII range.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string_view> header_text(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  if (!is_visible_ascii(value)) return std::nullopt;
  return value;
}

struct OriginParts {
  std::string_view host;           // as written, IPv6 with its brackets
  std::optional<std::string_view> port;  // the digits, when a non-empty port was written
};

OriginParts parts_of(boost::urls::authority_view authority) {
  OriginParts parts;
  std::string_view host = authority.encoded_host();
  parts.host = host;
  if (authority.has_port() && !authority.port().empty()) parts.port = authority.port();
  return parts;
}

// An origin is normally scheme://host[:port]; like any HTTP request target it
// may also be written in authority form (host:port) without a scheme.
std::optional<OriginParts> parse_origin(std::string_view value) {
  if (value.find("://") != std::string_view::npos) {
    auto uri = boost::urls::parse_uri(value);
    if (!uri || !uri->has_authority()) return std::nullopt;
    return parts_of(uri->authority());
  }
  if (value.empty() || value.front() == '/') return std::nullopt;
  auto authority = boost::urls::parse_authority(value);
  if (!authority) return std::nullopt;
  return parts_of(*authority);
}

// Digits of a port within 0..65535; nothing for anything longer or larger.
std::optional<std::uint32_t> port_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// The host part of a Host header; text that is no valid host[:port] is cut
// at its first "]" and then at its first ":".
std::string_view host_part(std::string_view value) {
  if (auto authority = boost::urls::parse_authority(value); authority && !authority->has_userinfo()) {
    return authority->encoded_host();
  }
  std::string_view cut = value.substr(0, value.find(']'));
  return cut.substr(0, cut.find(':'));
}

}  // namespace

OriginVerdict check_ws_origin(const HttpRequest& request, std::uint16_t port) {
  const auto origin = header_text(request, http::field::origin);
  if (!origin) return OriginVerdict::Admitted;
  if (*origin == "null") return OriginVerdict::NullOrigin;

  const auto parts = parse_origin(*origin);
  if (!parts || parts->host.empty()) return OriginVerdict::Forbidden;

  std::uint32_t origin_port = 80;
  if (parts->port) {
    auto value = port_value(*parts->port);
    if (!value) return OriginVerdict::Forbidden;
    origin_port = *value;
  }
  if (origin_port != port) return OriginVerdict::Forbidden;

  if (parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "[::1]") {
    return OriginVerdict::Admitted;
  }
  const auto host = header_text(request, http::field::host);
  if (!host) return OriginVerdict::Forbidden;
  return host_part(*host) == parts->host ? OriginVerdict::Admitted : OriginVerdict::Forbidden;
}

}  // namespace zorvik
