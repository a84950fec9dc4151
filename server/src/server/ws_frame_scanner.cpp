/*
 * Follows the raw bytes of a client's WebSocket stream frame by frame, skipping payloads, to
 * record for each finished message whether it was plain binary: no text frame, no control frame
 * read along with it, and a size within message_limit_. scan moves between a header state and a
 * payload state; header_done checks each header and sets the payload count; frame_done and
 * message_done queue one flag per message in a ring of kMaxWaiting entries; message_read drops the
 * oldest as the reader takes each message. A frame the scanner cannot follow, a full ring or a
 * read with nothing queued sets lost_, after which scan ignores every byte.
 */
#include "zorvik/server/ws_frame_scanner.hpp"

#include <algorithm>
#include <cstring>

namespace zorvik {

namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPong = 0xA;
constexpr std::uint64_t kMaxControlPayload = 125;

}  // namespace

void WsFrameScanner::scan(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0 && !lost_) {
    if (in_payload_) {
      const std::uint64_t taken = std::min<std::uint64_t>(payload_left_, size);
      payload_left_ -= taken;
      bytes += taken;
      size -= static_cast<std::size_t>(taken);
      // A zero-length payload never enters this branch; header_done finishes that frame itself.
      if (payload_left_ == 0) frame_done();
      continue;
    }
    // Copies no more than this header needs, so bytes of the next frame stay in the input for the
    // next pass.
    const std::size_t taken = std::min(header_need_ - header_have_, size);
    std::memcpy(header_.data() + header_have_, bytes, taken);
    header_have_ += taken;
    bytes += taken;
    size -= taken;
    if (header_have_ == 2) {
      const std::uint8_t length7 = header_[1] & 0x7f;
      // For example, a second byte of 0xFE (masked, 126) needs 2 + 2 + 4 = 8 bytes, and 0x85
      // (masked, 5) needs 2 + 4 = 6.
      header_need_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    }
    if (header_have_ == header_need_) header_done();
  }
}

void WsFrameScanner::header_done() {
  const bool fin = (header_[0] & 0x80) != 0;
  const bool reserved_bits = (header_[0] & 0x70) != 0;
  const std::uint8_t op = header_[0] & 0x0f;
  const bool masked = (header_[1] & 0x80) != 0;
  const std::uint8_t length7 = header_[1] & 0x7f;
  std::uint64_t length = length7;
  bool canonical = true;
  if (length7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    // A 126 form carrying 100 is not minimal, so it counts as a frame the scanner will not follow.
    canonical = length >= 126;
  } else if (length7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    canonical = length >= 65536;
  }

  const bool control = op >= kOpClose;
  const bool known = op <= kOpBinary || (op >= kOpClose && op <= kOpPong);
  // What the reader refuses, the scanner does not try to follow.
  if (!masked || reserved_bits || !known || !canonical || (control && (!fin || length > kMaxControlPayload)) ||
      (op == kOpContinuation && !in_message_) || ((op == kOpText || op == kOpBinary) && in_message_)) {
    lost_ = true;
    return;
  }

  frame_fin_ = fin;
  frame_is_data_ = !control;
  if (control) {
    // Read along with the next message, which the reader then has to answer or act on.
    message_plain_ = false;
  } else {
    if (op == kOpText) message_plain_ = false;
    message_size_ += length;
    if (message_size_ > message_limit_) message_plain_ = false;
    in_message_ = !fin;
  }
  header_have_ = 0;
  header_need_ = 2;
  payload_left_ = length;
  in_payload_ = true;
  if (payload_left_ == 0) frame_done();
}

void WsFrameScanner::frame_done() {
  in_payload_ = false;
  // Control frames between fragments do not end the message; only a final data frame does.
  if (frame_is_data_ && frame_fin_) message_done();
}

void WsFrameScanner::message_done() {
  if (count_ == kMaxWaiting) {
    lost_ = true;
    return;
  }
  plain_[(head_ + count_) % kMaxWaiting] = message_plain_;
  ++count_;
  message_plain_ = true;
  message_size_ = 0;
}

void WsFrameScanner::message_read() {
  if (count_ == 0) {
    lost_ = true;  // a message the scanner did not see end
    return;
  }
  head_ = (head_ + 1) % kMaxWaiting;
  --count_;
}

}  // namespace zorvik
