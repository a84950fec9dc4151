// check_ws_origin with any Origin and Host: no crash, and the verdict keeps
// the promises that do not depend on URI details (no Origin admits, "null"
// is its own verdict, a foreign host never passes without a matching Host).
//
// Input: byte 0 flags (bit 0 Origin present, bit 1 Host present), bytes 1-2
// the server's port (little-endian), then the Origin value, a line feed, and
// the Host value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_server.hpp"
#include "zorvik/server/origin_check.hpp"

using namespace zorvik;
namespace http = boost::beast::http;

namespace {

// The parser never hands over a value with these, so neither do we.
bool parser_could_deliver(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A prefix of the host that a Host value names: the text before its first
// "]" and then before its first ":". For a well-formed value it is the host
// itself, or the start of a bracketed IPv6 literal; for any other value it is
// exactly what the check compares.
std::string_view host_prefix(std::string_view host) {
  host = host.substr(0, host.find(']'));
  return host.substr(0, host.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool has_origin = data[0] & 1;
  const bool has_host = data[0] & 2;
  const auto port = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto newline = rest.find('\n');
  const std::string_view origin_in = rest.substr(0, newline);
  const std::string_view host_in = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  if (!parser_could_deliver(origin_in) || !parser_could_deliver(host_in)) return 0;

  HttpRequest request{http::verb::get, "/ws", 11};
  if (has_origin) request.set(http::field::origin, origin_in);
  if (has_host) request.set(http::field::host, host_in);
  // The values as stored (surrounding white space trimmed, as the parser does).
  const std::string_view origin = request[http::field::origin];
  const std::string_view host = request[http::field::host];

  const OriginVerdict verdict = check_ws_origin(request, port);
  ZORVIK_FUZZ_CHECK(check_ws_origin(request, port) == verdict);

  const bool origin_counts = has_origin && fuzz::is_visible_ascii(origin);
  if (!origin_counts) {
    ZORVIK_FUZZ_CHECK(verdict == OriginVerdict::Admitted);
    return 0;
  }
  ZORVIK_FUZZ_CHECK((verdict == OriginVerdict::NullOrigin) == (origin == "null"));
  if (verdict != OriginVerdict::Admitted) return 0;

  // The port test: an explicit port that matches, or none and port 80.
  ZORVIK_FUZZ_CHECK(port == 80 || origin.find(std::to_string(port)) != std::string_view::npos);
  // The host test: a loopback name, or a Host whose host part is the origin's.
  const bool loopback_named = origin.find("localhost") != std::string_view::npos ||
                              origin.find("127.0.0.1") != std::string_view::npos ||
                              origin.find("[::1]") != std::string_view::npos;
  if (!loopback_named) {
    ZORVIK_FUZZ_CHECK(has_host && fuzz::is_visible_ascii(host));
    const std::string_view host_part = host_prefix(host);
    ZORVIK_FUZZ_CHECK(!host_part.empty() && origin.find(host_part) != std::string_view::npos);
  }
  return 0;
}
