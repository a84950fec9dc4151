// The tunnel frame reader over a byte stream from the companion app, fed in
// chunks of every size: frame after frame until the first error. Each frame
// must carry exactly the kind and payload bytes its header announced; a bad
// magic or an oversized length is invalid data, a stream that ends inside a
// frame an early end. A frame written by write_tunnel_frame reads back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_stream.hpp"
#include "zorvik/core/tunnel_frame.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = fuzz::chunk_from(data[0]);
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  fuzz::feed_stream(stream, length, chunk, [&](fuzz::StreamSocket& socket) -> boost::asio::awaitable<void> {
    // The reader holds its socket shared; this one lives as long as the run.
    TunnelReadHalf half(std::shared_ptr<UsbmuxSocket>(&socket, [](UsbmuxSocket*) {}));
    std::size_t at = 0;
    for (;;) {
      auto frame = co_await read_tunnel_frame(half);
      const std::size_t left = length - at;
      if (left < TunnelFrame::kHeaderSize) {
        ZORVIK_FUZZ_CHECK(!frame && frame.error().kind == IoErrorKind::UnexpectedEof);
        co_return;
      }
      const std::uint8_t* h = stream + at;
      const std::size_t announced = std::size_t(h[2]) | std::size_t(h[3]) << 8;
      if (h[0] != TunnelFrame::kMagic || announced > TunnelFrame::kMaxPayload) {
        ZORVIK_FUZZ_CHECK(!frame && frame.error().kind == IoErrorKind::InvalidData);
        co_return;
      }
      if (announced > left - TunnelFrame::kHeaderSize) {
        ZORVIK_FUZZ_CHECK(!frame && frame.error().kind == IoErrorKind::UnexpectedEof);
        co_return;
      }
      ZORVIK_FUZZ_CHECK(frame.ok());
      ZORVIK_FUZZ_CHECK(frame->kind == h[1]);
      ZORVIK_FUZZ_CHECK(frame->payload.size() == announced);
      ZORVIK_FUZZ_CHECK(announced == 0 ||
                        std::memcmp(frame->payload.data(), h + TunnelFrame::kHeaderSize, announced) == 0);
      at += TunnelFrame::kHeaderSize + announced;
    }
  });

  // Writing: any payload up to the limit reads back unchanged; a larger one is refused.
  const std::size_t payload_size = std::min(length, TunnelFrame::kMaxPayload + 1);
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  auto write_end = std::make_shared<UsbmuxSocket>(io, boost::asio::generic::stream_protocol(AF_UNIX, 0), a.release());
  auto read_end = std::make_shared<UsbmuxSocket>(io, boost::asio::generic::stream_protocol(AF_UNIX, 0), b.release());
  bool checked = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        TunnelWriteHalf writer(write_end);
        TunnelReadHalf reader(read_end);
        const auto kind = (data[0] & 1) ? TunnelFrameKind::BinaryPointer : TunnelFrameKind::JsonMessage;
        auto wrote = co_await write_tunnel_frame(writer, kind, stream, payload_size);
        if (payload_size > TunnelFrame::kMaxPayload) {
          ZORVIK_FUZZ_CHECK(!wrote && wrote.error().kind == IoErrorKind::InvalidInput);
        } else {
          ZORVIK_FUZZ_CHECK(wrote.ok());
          auto back = co_await read_tunnel_frame(reader);
          ZORVIK_FUZZ_CHECK(back.ok());
          ZORVIK_FUZZ_CHECK(back->kind == static_cast<std::uint8_t>(kind));
          ZORVIK_FUZZ_CHECK(back->payload.size() == payload_size);
          ZORVIK_FUZZ_CHECK(payload_size == 0 || std::memcmp(back->payload.data(), stream, payload_size) == 0);
        }
        checked = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ZORVIK_FUZZ_CHECK(checked);
  return 0;
}
