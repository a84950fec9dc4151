#pragma once
// A minimal WebSocket client for tests against the built program.
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_support.hpp"

namespace zorvik::test {

// A minimal WebSocket client over a blocking socket with 30 s time-outs:
// enough to open /ws and send masked binary and text frames.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) {
    fd_ = cloexec_socket();
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(request)) return;
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) reply.push_back(c);
    open_ = reply.starts_with("HTTP/1.1 101");
  }
  ~WsClient() { ::close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool is_open() const { return open_; }

  bool send_binary(const std::string& payload) { return send_frame(0x82, payload); }  // final, binary
  bool send_text(const std::string& payload) { return send_frame(0x81, payload); }    // final, text

 private:
  // Payloads up to 125 bytes: all these tests need.
  bool send_frame(std::uint8_t first, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(first));
    frame.push_back(static_cast<char>(0x80 | payload.size()));        // masked, short length
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return send_all(frame);
  }

  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send_quietly(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
};

}  // namespace zorvik::test
