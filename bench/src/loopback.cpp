#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zorvik::bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

#if defined(MSG_NOSIGNAL)
// Where the platform has it, MSG_NOSIGNAL makes a send to a closed peer return an error instead of
// raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, kSendFlags);
    // An interrupted send is retried; a zero or any other error counts as the peer having gone.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long read_some(int fd, void* data, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // MSG_DONTWAIT keeps recv from blocking; the waiting is done by poll with the time left.
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative time left is a timeout; exactly zero still polls once.
    if (left.count() < 0) return kTimedOut;
    pollfd waiting{fd, POLLIN, 0};
    // The extra millisecond keeps a remainder truncated to 0 from spinning: with 0.6 ms left,
    // count is 0 and poll waits 1 ms. A poll that times out, or is interrupted, loops back to
    // recv.
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// Binding port 0 makes the kernel choose a port, which is read back and then released, so another
// process may take it before it is used.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<std::string> http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  // With Connection: close the server ends its answer by closing, and that close is what ends the
  // read loop.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (write_all(fd, request.data(), request.size())) {
    const auto deadline = Clock::now() + limit;
    std::array<char, 4096> buffer{};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // One deadline covers all the reads; whatever arrived before it passes is kept.
      if (left.count() <= 0) break;
      const long n = read_some(fd, buffer.data(), buffer.size(), left);
      // 0 (peer closed), -1 (error) and kTimedOut all end the answer.
      if (n <= 0) break;
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Empty means the write failed or nothing came back in time.
  if (answer.empty()) return std::nullopt;
  return answer;
}

EchoServer::EchoServer(std::optional<pid_t> like) : like_(like) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  // A backlog of 4 is enough for one client at a time; any failed step throws before the thread
  // starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("echo server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only after port_ is set and the listener is ready.
  thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  // stop_ is seen within the 100 ms limits of the poll and read loops, after which join returns.
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void EchoServer::serve() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  // Copies the processor set of process `like` onto this thread (pid 0 is the calling thread); if
  // either step fails, the thread runs wherever it is scheduled.
  if (like_ && ::sched_getaffinity(*like_, sizeof processors, &processors) == 0) {
    ::sched_setaffinity(0, sizeof processors, &processors);  // best effort: the floor is still measured
  }
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    // Polling for 100 ms at a time lets the loop check stop_ even when no client connects.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::array<char, 4096> buffer{};
    while (!stop_) {
      const long n = read_some(fd, buffer.data(), buffer.size(), std::chrono::milliseconds(100));
      // A quiet connection is kept open; only a close, an error or a failed echo ends it.
      if (n == kTimedOut) continue;
      // Echoes back exactly the bytes read, then the server returns to accept the next connection.
      if (n <= 0 || !write_all(fd, buffer.data(), static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
  }
}

EchoClient::EchoClient(std::uint16_t port) : fd_(connect_loopback(port)) {
  // Throwing here means fd_ is always a connected socket for round_trip_us.
  if (fd_ < 0) throw std::runtime_error("echo client: cannot connect");
}

EchoClient::~EchoClient() { ::close(fd_); }

std::optional<double> EchoClient::round_trip_us() {
  std::array<char, 32> message{};
  message.fill('e');
  std::array<char, 32> back{};
  const auto started = Clock::now();
  if (!write_all(fd_, message.data(), message.size())) return std::nullopt;
  std::size_t got = 0;
  while (got < back.size()) {
    // Each read may wait up to 2 s; partial reads add up until all 32 bytes are back.
    const long n = read_some(fd_, back.data() + got, back.size() - got, std::chrono::milliseconds(2000));
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

}  // namespace zorvik::bench
