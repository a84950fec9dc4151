// read_usbmux_packet over a byte stream from the daemon: packet after packet
// until the first error. Each outcome must match what the header promises:
// a length outside 16..10 MiB is invalid data, a stream that ends early is
// an early end, and a complete payload reads exactly as the property list
// parser reads those bytes on their own.
#include <cstddef>
#include <cstdint>

#include "byte_stream.hpp"
#include "zorvik/core/usbmux_packet.hpp"

using namespace zorvik;

namespace {

std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = fuzz::chunk_from(data[0]);
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  fuzz::feed_stream(stream, length, chunk, [&](fuzz::StreamSocket& socket) -> boost::asio::awaitable<void> {
    std::size_t at = 0;
    for (;;) {
      auto packet = co_await read_usbmux_packet(socket);
      const std::size_t left = length - at;
      if (left < UsbmuxPacket::kHeaderSize) {
        ZORVIK_FUZZ_CHECK(!packet);
        ZORVIK_FUZZ_CHECK(packet.error().kind == IoErrorKind::UnexpectedEof);
        co_return;
      }
      const std::uint32_t declared = get_u32(stream + at);
      if (declared < UsbmuxPacket::kHeaderSize || declared > UsbmuxPacket::kMaxLength) {
        ZORVIK_FUZZ_CHECK(!packet);
        ZORVIK_FUZZ_CHECK(packet.error().kind == IoErrorKind::InvalidData);
        co_return;
      }
      if (declared > left) {
        ZORVIK_FUZZ_CHECK(!packet);
        ZORVIK_FUZZ_CHECK(packet.error().kind == IoErrorKind::UnexpectedEof);
        co_return;
      }
      const auto alone = PropertyList::parse(stream + at + UsbmuxPacket::kHeaderSize,
                                             declared - UsbmuxPacket::kHeaderSize);
      ZORVIK_FUZZ_CHECK(packet.ok() == alone.ok());
      if (!packet) {
        ZORVIK_FUZZ_CHECK(packet.error().kind == IoErrorKind::InvalidData);
        co_return;
      }
      at += declared;
    }
  });
  return 0;
}
