#pragma once
// Plain TCP on 127.0.0.1: connecting, whole writes and reads with a time
// limit, one HTTP GET, and the echo server whose round trip is the floor
// every WebSocket figure is compared with.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace zorvik::bench {

// A connected socket with no-delay on; -1 when nothing accepts.
int connect_loopback(std::uint16_t port);
// Writes all of it (blocking); false when the peer has gone.
bool write_all(int fd, const void* data, std::size_t size);
// Reads up to `size` bytes, waiting at most `limit`: the count, 0 when the
// peer closed, -1 on an error, kTimedOut when nothing came in time.
inline constexpr long kTimedOut = -2;
long read_some(int fd, void* data, std::size_t size, std::chrono::milliseconds limit);
// A port that was free a moment ago.
std::uint16_t free_port();
// The whole answer to a GET with Connection: close, or nothing.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit);

// Echoes every byte of every connection back, one connection at a time.
class EchoServer {
 public:
  // With `like`, the echo thread runs on the processors that process may run
  // on, so the floor pays the same cross-core wake-ups as the server does.
  explicit EchoServer(std::optional<pid_t> like = std::nullopt);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve();
  std::optional<pid_t> like_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One client of the echo server: a round trip of a small message.
class EchoClient {
 public:
  explicit EchoClient(std::uint16_t port);
  ~EchoClient();
  EchoClient(const EchoClient&) = delete;
  EchoClient& operator=(const EchoClient&) = delete;
  // Microseconds from sending 32 bytes to having all 32 back; nothing on failure.
  std::optional<double> round_trip_us();

 private:
  int fd_ = -1;
};

}  // namespace zorvik::bench
