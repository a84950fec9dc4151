#pragma once
// A WebSocket client at the byte level, for tests that send what a browser
// never would: many messages in one write, frames sent along with the
// upgrade request, malformed frames. It reads only when asked to, so a test
// also decides when the server's answers are taken off the socket. Every
// wait has a time limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "zorvik/core/pointer.hpp"

namespace zorvik::testing {

// A client frame with the given first byte (FIN, reserved bits, opcode);
// masked unless told otherwise. Payloads up to 64 KiB.
std::string client_frame(std::uint8_t first_byte, const std::string& payload, bool masked = true);
// The 24 bytes of a pointer frame.
std::string pointer_payload(PointerAction action, float x);

struct ServerFrame {
  std::uint8_t op = 0;
  std::string payload;
};

// The close code of a close frame, 0 when it carries none.
int close_code(const ServerFrame& frame);
// A text frame holding a pong message with this "time".
bool is_json_pong(const ServerFrame& frame, int time);

struct RawClientOptions {
  int receive_buffer = 0;    // the socket's receive buffer size, set before connecting, when not 0
  std::string with_upgrade;  // bytes sent in the same write as the upgrade request
};

class RawClient {
 public:
  // Connects, sends the upgrade request and reads the answer's head.
  explicit RawClient(std::uint16_t port, RawClientOptions options = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  // Whether the server answered 101.
  bool upgraded() const { return upgraded_; }

  // False when the bytes could not all be written within the time limit.
  bool send(const std::string& bytes);
  // Ends the client's sending side (FIN); reading goes on.
  void shutdown_send();
  void close();

  // Server frames until `stop` holds for one (included), the stream ends or the time is up.
  std::vector<ServerFrame> frames_until(const std::function<bool(const ServerFrame&)>& stop,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // What ended the last read that ended in an error: end of stream, a reset,
  // or a time-out (operation_aborted); clear while the stream is open.
  boost::system::error_code read_error() const { return read_error_; }

 private:
  std::optional<ServerFrame> take_frame();
  bool read_more(std::chrono::steady_clock::time_point deadline);
  // Runs the io_context until `done` or the deadline; on a time-out cancels
  // what is pending and waits for it to end.
  void run_until(const bool& done, std::chrono::steady_clock::time_point deadline);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  std::string received_;
  bool upgraded_ = false;
  boost::system::error_code read_error_;
};

}  // namespace zorvik::testing
