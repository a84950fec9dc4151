#pragma once
// Follows the WebSocket frames of a client's byte stream as the bytes are
// read, so that a session can tell whether the next message is already
// complete in what was read and plain enough to be read at once: a binary
// message of well-formed, masked data frames within the message limit,
// with no control frame before or among its frames. Reading such a message
// needs no further bytes from the socket and nothing written back.
//
// Each message read off the stream (of any kind, by any read) must be
// reported with message_read(), so that the scanner's next message stays
// the stream's next message.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik {

class WsFrameScanner {
 public:
  explicit WsFrameScanner(std::size_t message_limit) : message_limit_(message_limit) {}

  // The next bytes of the stream, in order.
  void scan(const void* data, std::size_t size);

  bool next_is_plain_binary() const { return count_ > 0 && plain_[head_]; }

  void message_read();

  // Complete messages scanned and not yet read.
  std::size_t complete_messages() const { return count_; }

 private:
  void header_done();
  void frame_done();
  void message_done();

  // More complete messages than this cannot wait in the stream's read
  // buffer at once (each frame takes at least 6 bytes); past it the scanner
  // stops telling anything is plain rather than lose count.
  static constexpr std::size_t kMaxWaiting = 1024;

  std::size_t message_limit_;
  // The stream did something the scanner does not follow (a malformed
  // frame, which the reader then refuses): the messages complete before it
  // stay as they were, no later one is plain.
  bool lost_ = false;

  // The frame being scanned.
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool frame_fin_ = false;
  bool frame_is_data_ = false;

  // The message being scanned, with any control frames before it.
  bool in_message_ = false;  // a data frame without FIN was seen
  bool message_plain_ = true;
  std::uint64_t message_size_ = 0;

  // Complete messages not yet read, oldest first: whether each is plain.
  std::array<bool, kMaxWaiting> plain_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zorvik
