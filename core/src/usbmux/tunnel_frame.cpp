/*
 * Frames tunnel traffic over a usbmux socket: each frame begins with a magic byte, a kind byte and
 * a 16-bit little-endian payload length, and the payload follows. Writing builds the whole frame
 * in one buffer and loops until the socket has taken all of it. Reading keeps its progress in the
 * TunnelReadHalf (header bytes so far, then payload bytes so far), so a read that stops between
 * steps picks up there when called again. Each half must run one operation at a time, since that
 * progress lives in the half itself.
 */
#include "zorvik/core/tunnel_frame.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Small frames (pointer frames above all) are assembled without allocating.
constexpr std::size_t kSmallFrame = 128;

}  // namespace

// Both halves are built on the stream's one socket, one for reading and one for writing.
TunnelHalves split_tunnel(const UsbmuxStream& stream) {
  return TunnelHalves{TunnelReadHalf(stream.socket), TunnelWriteHalf(stream.socket)};
}

asio::awaitable<IoResult<Done>> write_tunnel_frame(TunnelWriteHalf& half, TunnelFrameKind kind,
                                                   const std::uint8_t* payload, std::size_t size) {
  // The check comes before anything is assembled, so a refused payload writes nothing to the
  // socket.
  if (size > TunnelFrame::kMaxPayload) {
    co_return IoError{IoErrorKind::InvalidInput, "Payload len " + std::to_string(size) + " exceeds max frame len " +
                                                     std::to_string(TunnelFrame::kMaxPayload)};
  }
  // A frame of at most kSmallFrame bytes uses the stack array, and only a larger one allocates the
  // vector.
  std::array<std::uint8_t, kSmallFrame> small;
  std::vector<std::uint8_t> large;
  const std::size_t total = TunnelFrame::kHeaderSize + size;
  std::uint8_t* frame = small.data();
  if (total > kSmallFrame) {
    large.resize(total);
    frame = large.data();
  }
  frame[0] = TunnelFrame::kMagic;
  frame[1] = static_cast<std::uint8_t>(kind);
  // The length goes low byte first: a payload of 300 bytes (0x012c) gives 0x2c and then 0x01.
  frame[2] = static_cast<std::uint8_t>(size & 0xff);
  frame[3] = static_cast<std::uint8_t>(size >> 8);
  if (size > 0) std::copy(payload, payload + size, frame + TunnelFrame::kHeaderSize);

  std::size_t written = 0;
  // async_write_some may take only part of the frame, so the loop goes on from `written` until all
  // `total` bytes are out.
  while (written < total) {
    auto [ec, n] = co_await half.socket().async_write_some(asio::buffer(frame + written, total - written), kAwait);
    if (ec) co_return io_error_from(ec);
    if (n == 0) co_return IoError{IoErrorKind::WriteZero, "failed to write whole buffer"};
    written += n;
  }
  // The socket keeps no buffer of its own: nothing is left to flush.
  co_return Done{};
}

asio::awaitable<IoResult<TunnelFrame>> read_tunnel_frame(TunnelReadHalf& half) {
  // Each step reads what is there into the half's own state, so a read
  // cancelled between steps resumes where it stopped.
  while (!half.in_payload_) {
    // The header is complete, so it is checked. header_read_ is reset before any refusal, so the
    // next call starts a new header instead of checking the same bytes again.
    if (half.header_read_ == TunnelFrame::kHeaderSize) {
      const auto& h = half.header_;
      half.header_read_ = 0;
      if (h[0] != TunnelFrame::kMagic) co_return IoError{IoErrorKind::InvalidData, "Invalid frame magic"};
      // This is the same little-endian pair the writer stores, read back into a length.
      const std::size_t length = std::size_t(h[2]) | std::size_t(h[3]) << 8;
      if (length > TunnelFrame::kMaxPayload) {
        co_return IoError{IoErrorKind::InvalidData, "Frame payload " + std::to_string(length) + " exceeds max limit " +
                                                        std::to_string(TunnelFrame::kMaxPayload)};
      }
      half.frame_.kind = h[1];
      half.frame_.payload.assign(length, 0);
      half.payload_read_ = 0;
      half.in_payload_ = true;
      // Once in_payload_ is set, a later call skips the header loop and resumes with the payload.
      break;
    }
    auto [ec, n] = co_await half.socket().async_read_some(
        asio::buffer(half.header_.data() + half.header_read_, TunnelFrame::kHeaderSize - half.header_read_), kAwait);
    // The bytes are counted before the error check, so bytes that arrived with the error are kept
    // and not asked for again.
    half.header_read_ += n;
    if (ec) co_return io_error_from(ec);
  }
  // A zero-length payload skips this loop and yields a frame with an empty payload.
  while (half.payload_read_ < half.frame_.payload.size()) {
    auto [ec, n] = co_await half.socket().async_read_some(
        asio::buffer(half.frame_.payload.data() + half.payload_read_, half.frame_.payload.size() - half.payload_read_),
        kAwait);
    half.payload_read_ += n;
    if (ec) co_return io_error_from(ec);
  }
  // These resets make the next call start on a fresh header, and they leave frame_ in a known
  // empty state after its contents move out.
  half.in_payload_ = false;
  TunnelFrame frame = std::move(half.frame_);
  half.frame_ = TunnelFrame{};
  co_return frame;
}

}  // namespace zorvik
