#pragma once
// Frames inside a USB tunnel: magic 0x57, a kind, a 16-bit little-endian
// length of at most 16,384, then the payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorvik/core/io_result.hpp"
#include "zorvik/core/usbmux_stream.hpp"

namespace zorvik {

enum class TunnelFrameKind : std::uint8_t {
  BinaryPointer = 1,  // one 24-byte pointer frame
  JsonMessage = 2,    // one JSON message as UTF-8 text
};

struct TunnelFrame {
  static constexpr std::uint8_t kMagic = 0x57;
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::size_t kMaxPayload = 16384;

  std::uint8_t kind = 0;  // any code is read; the session decides
  std::vector<std::uint8_t> payload;
};

// The reading side of a tunnel. It keeps the progress of a frame not yet
// complete, so a read that was cancelled part-way loses no bytes: the next
// read continues that frame.
class TunnelReadHalf {
 public:
  explicit TunnelReadHalf(std::shared_ptr<UsbmuxSocket> socket) : socket_(std::move(socket)) {}
  UsbmuxSocket& socket() { return *socket_; }

 private:
  friend boost::asio::awaitable<IoResult<TunnelFrame>> read_tunnel_frame(TunnelReadHalf& half);
  std::shared_ptr<UsbmuxSocket> socket_;
  std::array<std::uint8_t, TunnelFrame::kHeaderSize> header_{};
  std::size_t header_read_ = 0;
  bool in_payload_ = false;
  TunnelFrame frame_;
  std::size_t payload_read_ = 0;
};

// The writing side; used by one task at a time on the tunnel's strand.
class TunnelWriteHalf {
 public:
  explicit TunnelWriteHalf(std::shared_ptr<UsbmuxSocket> socket) : socket_(std::move(socket)) {}
  UsbmuxSocket& socket() { return *socket_; }

 private:
  std::shared_ptr<UsbmuxSocket> socket_;
};

// Both halves share the one connection.
struct TunnelHalves {
  TunnelReadHalf read;
  TunnelWriteHalf write;
};
TunnelHalves split_tunnel(const UsbmuxStream& stream);

// The whole frame in one buffer, handed to the connection as one piece.
boost::asio::awaitable<IoResult<Done>> write_tunnel_frame(TunnelWriteHalf& half, TunnelFrameKind kind,
                                                          const std::uint8_t* payload, std::size_t size);
boost::asio::awaitable<IoResult<TunnelFrame>> read_tunnel_frame(TunnelReadHalf& half);

}  // namespace zorvik
