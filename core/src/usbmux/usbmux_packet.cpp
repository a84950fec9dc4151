/*
 * Frames usbmuxd packets: a header of four 32-bit little-endian words (total length, version,
 * message type, tag) followed by a property list in XML. Writing serializes the request and sends
 * the header and then the payload. Reading takes exactly one header, checks the length, takes
 * exactly the rest and parses it.
 */
#include "zorvik/core/usbmux_packet.hpp"

#include <array>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zorvik {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// This stores the value little-endian: 0x01020304 is written as 04 03 02 01. get_u32 reverses it.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

// Writes everything; a write that takes nothing is an error of its own.
asio::awaitable<IoResult<Done>> write_all(UsbmuxSocket& socket, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(data, size), kAwait);
    if (ec) co_return io_error_from(ec);
    if (n == 0) co_return IoError{IoErrorKind::WriteZero, "failed to write whole buffer"};
    data += n;
    size -= n;
  }
  co_return Done{};
}

}  // namespace

asio::awaitable<IoResult<Done>> write_usbmux_packet(UsbmuxSocket& socket, const PropertyList& request,
                                                    std::uint32_t tag) {
  auto xml = request.to_xml();
  if (!xml) co_return xml.error();
  const std::string& payload = xml.value();
  std::array<std::uint8_t, UsbmuxPacket::kHeaderSize> header{};
  // The length counts the header as well as the XML, so a 100-byte payload is sent with length
  // kHeaderSize + 100.
  put_u32(&header[0], static_cast<std::uint32_t>(UsbmuxPacket::kHeaderSize + payload.size()));
  put_u32(&header[4], UsbmuxPacket::kVersion);
  put_u32(&header[8], UsbmuxPacket::kPlistMessage);
  put_u32(&header[12], tag);
  auto wrote = co_await write_all(socket, header.data(), header.size());
  if (!wrote) co_return wrote.error();
  // The header and the payload go out in two writes. If the second fails, the peer has already
  // received a header.
  co_return co_await write_all(socket, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

asio::awaitable<IoResult<PropertyList>> read_usbmux_packet(UsbmuxSocket& socket) {
  std::array<std::uint8_t, UsbmuxPacket::kHeaderSize> header{};
  {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAwait);
    if (ec) co_return io_error_from(ec == asio::error::eof ? asio::error::eof : ec);
  }
  const std::uint32_t length = get_u32(&header[0]);
  // Checked before anything is allocated or read: a hostile length costs nothing.
  if (length < UsbmuxPacket::kHeaderSize || length > UsbmuxPacket::kMaxLength) {
    co_return IoError{IoErrorKind::InvalidData, "Invalid packet length"};
  }
  // The length check above guarantees at least kHeaderSize, so this subtraction cannot wrap. A
  // length of exactly kHeaderSize gives an empty payload.
  std::vector<std::uint8_t> payload(length - UsbmuxPacket::kHeaderSize);
  // async_read only completes once the buffer is full or an error occurs. An empty payload skips
  // the read and reaches the parser as zero bytes.
  if (!payload.empty()) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(payload), kAwait);
    if (ec) co_return io_error_from(ec);
  }
  co_return PropertyList::parse(payload.data(), payload.size());
}

}  // namespace zorvik
