#include "zorvik/cli/shutdown_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace zorvik {

namespace {

constexpr std::size_t kReplyBufferSize = 128;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connect_with_timeout(int fd, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// A socket the program's children do not inherit and that raises no SIGPIPE.
// macOS lacks SOCK_CLOEXEC, and older macOS SDKs lack MSG_NOSIGNAL: the
// descriptor flag is set afterwards there, and the socket told not to signal.
int client_socket() {
#if defined(SOCK_CLOEXEC)
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE
#endif

}  // namespace

std::string shutdown_request_bytes(std::uint16_t port) {
  return fmt::format(
      "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      port);
}

bool shutdown_exchange(std::uint16_t port, ShutdownTimeouts timeouts) {
  Socket socket(client_socket());
  if (socket.fd() < 0 || !connect_with_timeout(socket.fd(), port, timeouts.connect)) return false;

  const auto read_limit = std::chrono::duration_cast<std::chrono::microseconds>(timeouts.read);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(read_limit.count() / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(read_limit.count() % 1000000);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);  // best effort

  // A failed write is not the verdict: the reply (or its absence) is.
  const std::string request = shutdown_request_bytes(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }

  char reply[kReplyBufferSize] = {};
  ssize_t received;
  do {
    received = ::recv(socket.fd(), reply, sizeof reply, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return false;
  // "200 OK" is ASCII, and lossy UTF-8 decoding never swallows an ASCII byte,
  // so searching the raw bytes gives the same verdict as searching the text.
  return std::string_view(reply, static_cast<std::size_t>(received)).find("200 OK") !=
         std::string_view::npos;
}

void send_shutdown_request(std::uint16_t port) {
  if (shutdown_exchange(port)) {
    std::fprintf(stdout, "[+] Successfully sent shutdown command to Zorvik server on port %u.\n",
                 static_cast<unsigned>(port));
    std::fflush(stdout);
    std::this_thread::sleep_for(kShutdownSuccessPause);
    std::exit(0);
  }
  std::fprintf(stderr,
               "[-] Could not connect to Zorvik server on port %u (no active instance found).\n",
               static_cast<unsigned>(port));
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace zorvik
