/*
 * A minimal WebSocket client over a loopback TCP socket. open performs the HTTP upgrade and keeps
 * any bytes after the response in input_, the buffer that take_frame parses frames out of and
 * read_text refills. read_text assembles text messages and answers pings, and await_pong discards
 * messages until the pong with the wanted number arrives. Outgoing frames are built by
 * client_frame, always masked with the one fixed key. Writes go through a mutex, so the pong
 * replies read_text sends do not interleave with other writes made through write.
 */
#include "ws_client.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "loopback.hpp"

namespace zorvik::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;
// Any key is valid; a fixed one keeps prepared frames reusable.
constexpr std::array<std::uint8_t, 4> kMask{0x3a, 0x91, 0x5c, 0xe7};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  // 14 is the largest possible header: two bytes, eight of extended length and four of mask.
  frame.reserve(payload.size() + 14);
  // 0x80 sets FIN, so every frame built here is a whole message; the 0x80 in the second byte marks
  // the payload as masked, as client frames must be.
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  frame.append(reinterpret_cast<const char*>(kMask.data()), kMask.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Each payload byte is XORed with the key byte at its position modulo 4.
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ kMask[i % 4]));
  }
  return frame;
}

std::string pointer_frame_message(const PointerFrame& frame) {
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return client_frame(kBinary, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string ping_message(std::uint64_t sequence) {
  return client_frame(kText, "{\"type\":\"ping\",\"time\":" + std::to_string(sequence) + "}");
}

std::unique_ptr<WsClient> WsClient::open(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return nullptr;
  std::unique_ptr<WsClient> client(new WsClient(fd));
  const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // On any failure the client is dropped, and its destructor closes the socket.
  if (!client->write(request)) return nullptr;
  const auto deadline = Clock::now() + limit;
  std::array<char, 4096> buffer{};
  std::size_t end = std::string::npos;
  while ((end = client->input_.find("\r\n\r\n")) == std::string::npos) {
    const long n = read_some(fd, buffer.data(), buffer.size(), left_until(deadline));
    if (n <= 0) return nullptr;
    client->input_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // The key above is the one of the protocol's own example: its accept value is known.
  const std::string head = client->input_.substr(0, end);
  if (!head.starts_with("HTTP/1.1 101") || head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
    return nullptr;
  }
  client->input_.erase(0, end + 4);  // what follows is already frames
  return client;
}

WsClient::~WsClient() { ::close(fd_); }

bool WsClient::write(std::string_view frames) {
  std::lock_guard lock(write_mutex_);
  return write_all(fd_, frames.data(), frames.size());
}

std::optional<WsClient::Frame> WsClient::take_frame() {
  // Returns nothing while the frame is incomplete and leaves input_ untouched, so the caller can
  // append more bytes and try again.
  if (input_.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input_[i]); };
  const std::uint8_t opcode = byte(0) & 0x0F;
  const bool final = (byte(0) & 0x80) != 0;
  const bool masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (input_.size() < 4) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (input_.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    header = 10;
  }
  const std::size_t mask_at = header;
  if (masked) header += 4;
  // Written as a subtraction so a huge 64-bit length cannot overflow header plus length. For
  // example, 0x81 0x05 is a final unmasked text frame that needs 7 bytes in all.
  if (input_.size() < header || input_.size() - header < length) return std::nullopt;
  std::string payload = input_.substr(header, static_cast<std::size_t>(length));
  if (masked) {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ input_[mask_at + i % 4]);
  }
  input_.erase(0, header + static_cast<std::size_t>(length));
  return Frame{opcode, final, std::move(payload)};
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string message;  // continuation frames are appended
  bool in_text = false;
  std::array<char, 16384> buffer{};
  for (;;) {
    // Every complete frame is consumed here, including binary frames and pongs, which are then
    // dropped.
    while (auto frame = take_frame()) {
      auto& [opcode, final, payload] = *frame;
      if (opcode == kPing) {
        if (!write(client_frame(kPong, payload))) return std::nullopt;
      } else if (opcode == kClose) {
        return std::nullopt;
      } else if (opcode == kText || (opcode == 0x0 && in_text)) {
        message += payload;
        in_text = !final;
        if (final) return message;
      }
      // Binary messages, their continuations and pongs are not read here.
    }
    const long n = read_some(fd_, buffer.data(), buffer.size(), left_until(deadline));
    // A timeout, error or closed socket ends the read with nothing, and the part of the message
    // gathered so far is lost.
    if (n <= 0) return std::nullopt;
    input_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool WsClient::await_pong(std::uint64_t sequence, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = left_until(deadline);
    // read_text counts its limit from each call, so only the remaining time is passed on, which
    // keeps the whole wait within limit.
    if (left.count() < 0) return false;
    auto text = read_text(left);
    if (!text) return false;
    // Cheap test first: most messages on a drawing connection are pongs.
    if (text->find("\"pong\"") == std::string::npos) continue;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || *type != "pong") continue;
    const auto time = message.find("time");
    // Pongs with any other number, such as a late one from an earlier ping, are read and
    // discarded.
    if (time != message.end() && time->is_number() && time->get<double>() == static_cast<double>(sequence)) {
      return true;
    }
  }
}

}  // namespace zorvik::bench
