/*
 * Builds raw WebSocket client frames and reads server frames for tests, driving one io_context one
 * operation at a time. The RawClient constructor connects, writes the upgrade request with any
 * extra bytes and reads up to the end of the response head. Bytes past that head stay in received_
 * for frames_until, which alternates take_frame on buffered bytes with read_more from the socket.
 * Every wait goes through run_until, which stops at a completion flag or a deadline.
 */
#include "ws_raw_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace zorvik::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The header is the first byte and then a length: below 126 it fits the second byte, otherwise 126
// is followed by a 16-bit big-endian length. For example, a 300-byte payload gives 0x7E, 0x01,
// 0x2C, and masking sets 0x80 on the second byte.
std::string client_frame(std::uint8_t first_byte, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(first_byte));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (!masked) return out + payload;
  static const char key[4] = {0x1d, 0x5a, 0x7e, 0x33};
  out.append(key, 4);
  // Each payload byte is XORed with key byte i % 4, as WebSocket masking requires.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

std::string pointer_payload(PointerAction action, float x) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.button = 1;
  frame.x = x;
  frame.y = 0.5f;
  frame.pressure = 0.5f;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), kPointerFrameSize);
}

int close_code(const ServerFrame& frame) {
  // A close frame (opcode 8) begins with a big-endian code, so payload bytes 0x03 0xE8 give 1000.
  if (frame.op != 0x8 || frame.payload.size() < 2) return 0;
  return (static_cast<std::uint8_t>(frame.payload[0]) << 8) | static_cast<std::uint8_t>(frame.payload[1]);
}

bool is_json_pong(const ServerFrame& frame, int time) {
  if (frame.op != 0x1) return false;
  // With exceptions off, text that fails to parse yields a discarded value, which is_object
  // rejects.
  const auto message = nlohmann::json::parse(frame.payload, nullptr, false);
  return message.is_object() && message.value("type", "") == "pong" && message.value("time", -1) == time;
}

RawClient::RawClient(std::uint16_t port, RawClientOptions options, std::chrono::milliseconds timeout)
    : socket_(io_), timeout_(timeout) {
  const auto deadline = Clock::now() + timeout;
  boost::system::error_code ec;
  socket_.open(tcp::v4(), ec);
  if (options.receive_buffer > 0) {
    socket_.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  }
  bool connected = false;
  socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                        [&](boost::system::error_code connect_ec) {
                          ec = connect_ec;
                          connected = true;
                        });
  // If the connect does not finish in time, run_until cancels it and ec receives the abort error.
  run_until(connected, deadline);
  if (ec) return;

  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!send(request + options.with_upgrade)) return;
  std::size_t head = std::string::npos;
  while ((head = received_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(deadline)) return;
  }
  // The status line comes before the head's end, so finding " 101 " before that offset means the
  // upgrade was accepted.
  upgraded_ = received_.find(" 101 ") < head;
  // Keeps any frames that arrived in the same read as the head.
  received_.erase(0, head + 4);
}

bool RawClient::send(const std::string& bytes) {
  bool done = false;
  boost::system::error_code result;
  asio::async_write(socket_, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  run_until(done, Clock::now() + timeout_);
  return !result;
}

void RawClient::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void RawClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::vector<ServerFrame> RawClient::frames_until(const std::function<bool(const ServerFrame&)>& stop,
                                                 std::chrono::milliseconds timeout) {
  std::vector<ServerFrame> frames;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (auto frame = take_frame()) {
      frames.push_back(*frame);
      if (stop(frames.back())) return frames;
    }
    // A failed read has already stored its error in read_error_.
    if (Clock::now() >= deadline || !read_more(deadline)) return frames;
  }
}

std::optional<ServerFrame> RawClient::take_frame() {
  if (received_.size() < 2) return std::nullopt;
  // The low 7 bits are the length; 126 means a 16-bit length follows in bytes 2 and 3.
  std::size_t length = static_cast<std::uint8_t>(received_[1]) & 0x7f;
  std::size_t head = 2;
  if (length == 126) {
    if (received_.size() < 4) return std::nullopt;
    length = (static_cast<std::uint8_t>(received_[2]) << 8) | static_cast<std::uint8_t>(received_[3]);
    head = 4;
  }
  // An incomplete frame stays buffered until read_more appends the rest.
  if (received_.size() < head + length) return std::nullopt;
  // The opcode is the low nibble; the FIN and reserved bits are dropped.
  ServerFrame frame{static_cast<std::uint8_t>(received_[0] & 0x0f), received_.substr(head, length)};
  received_.erase(0, head + length);
  return frame;
}

bool RawClient::read_more(Clock::time_point deadline) {
  char chunk[4096];
  bool done = false;
  // Starts as a failure, so only a handler that actually ran can report success.
  boost::system::error_code result = asio::error::operation_aborted;
  socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
    result = ec;
    done = true;
    received_.append(chunk, n);
  });
  run_until(done, deadline);
  if (result) read_error_ = result;
  return !result;
}

void RawClient::run_until(const bool& done, Clock::time_point deadline) {
  io_.restart();
  // run_one_until returns 0 once the deadline passes or no work is left.
  while (!done && Clock::now() < deadline && io_.run_one_until(deadline) > 0) {
  }
  // On a time-out, the cancel plus run() lets the pending handler finish before the flags and
  // buffers it captured from the caller's stack go away.
  if (!done) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
  }
}

}  // namespace zorvik::testing
