#pragma once
// The client side of /ws, as small as a load generator needs: the upgrade,
// masked frames that can be prepared ahead and written many to a system call,
// and reading the server's text messages (protocol pings are answered).
// One socket may be written by two threads (a drawer and a pinger); writes
// are whole frames under a lock, and only one thread reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/core/pointer.hpp"

namespace zorvik::bench {

// One masked client frame (final, not fragmented) with the given opcode.
std::string client_frame(std::uint8_t opcode, std::string_view payload);
// A binary frame holding one 24-byte pointer frame.
std::string pointer_frame_message(const PointerFrame& frame);
// A text frame holding {"type":"ping","time":<sequence>}.
std::string ping_message(std::uint64_t sequence);

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades /ws; nothing when that fails.
  static std::unique_ptr<WsClient> open(std::uint16_t port, std::chrono::milliseconds limit);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Writes prepared frames whole; false when the connection is gone.
  bool write(std::string_view frames);
  // The next text message, waiting at most `limit`; binary messages are
  // skipped and protocol pings answered. Nothing on time-out or close.
  std::optional<std::string> read_text(std::chrono::milliseconds limit);
  // Reads until the pong that answers `ping_message(sequence)`.
  bool await_pong(std::uint64_t sequence, std::chrono::milliseconds limit);

 private:
  explicit WsClient(int fd) : fd_(fd) {}
  struct Frame {
    std::uint8_t opcode;
    bool final;
    std::string payload;
  };
  // One complete frame from the buffer, or nothing yet.
  std::optional<Frame> take_frame();

  int fd_;
  std::mutex write_mutex_;
  std::string input_;  // received bytes not yet parsed
};

}  // namespace zorvik::bench
