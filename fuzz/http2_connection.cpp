// The HTTP/2 connection fed raw bytes after the client preface, in pieces of
// varying size: it never crashes, holds no more streams than it allows, and
// what it writes is a clean sequence of whole frames that starts with its
// SETTINGS and never uses a server-initiated stream.
//
// Input: byte 0 picks the piece size (bits 0-5: 1 to 64 bytes, or all at
// once when bit 7 is set) and, with bit 6, a connection that begins as an
// HTTP/1.1 request upgraded to h2c; the rest follows the preface.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_server.hpp"
#include "http2_connection.hpp"

using namespace zorvik;

namespace {

constexpr std::uint8_t kSettingsFrame = 4;

void check_frames(const std::string& out) {
  std::size_t at = 0;
  bool first = true;
  while (at < out.size()) {
    ZORVIK_FUZZ_CHECK(out.size() - at >= 9);
    const auto* h = reinterpret_cast<const std::uint8_t*>(out.data() + at);
    const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint32_t stream = ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                                 (std::uint32_t{h[7]} << 8) | h[8];
    if (first) ZORVIK_FUZZ_CHECK(h[3] == kSettingsFrame && stream == 0);
    ZORVIK_FUZZ_CHECK(stream == 0 || stream % 2 == 1);
    ZORVIK_FUZZ_CHECK(out.size() - at - 9 >= length);
    at += 9 + length;
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x80) ? size : static_cast<std::size_t>(data[0] & 0x3f) + 1;
  const bool upgraded = data[0] & 0x40;
  ++data;
  --size;

  const HttpServerOptions options;
  ConnectionInfo info;
  info.peer = boost::asio::ip::make_address("127.0.0.1");
  detail::Http2Connection connection(fuzz::router(), info, options);
  std::string out;
  if (upgraded) {
    HttpRequest request{boost::beast::http::verb::get, "/api/discovery", 11};
    request.set(boost::beast::http::field::host, "127.0.0.1:8765");
    request.set(boost::beast::http::field::http2_settings, "AAMAAABkAAQAAP__");
    ZORVIK_FUZZ_CHECK(connection.upgrade(std::move(request)));
  }
  bool alive = connection.receive(detail::kHttp2Preface.data(), detail::kHttp2Preface.size());
  ZORVIK_FUZZ_CHECK(alive);
  for (std::size_t at = 0; alive && at < size; at += piece) {
    alive = connection.receive(data + at, std::min(piece, size - at));
    if (!connection.take_output(out)) break;
    ZORVIK_FUZZ_CHECK(connection.open_streams() <= options.max_concurrent_streams + 1);
    if (!connection.wants_io()) break;
  }
  connection.take_output(out);
  check_frames(out);
  return 0;
}
