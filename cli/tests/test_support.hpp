#pragma once
// Helpers for the tests: temporary folders, files, the built program as a
// child process, and small socket clients on 127.0.0.1. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/support/cloexec_fd.hpp"
#include "../../core/tests/support/picked_port.hpp"
#include "../../core/tests/support/reserved_port.hpp"
#include "../../core/tests/support/wait_until.hpp"

extern char** environ;

namespace zorvik::test {

// cloexec_socket, cloexec_accept, cloexec_pipe, send_quietly,
// bind_picked_port, ReservedPort and wait_until come from
// core/tests/support/, shared with the core and server tests.

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zorvik-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of zorvik.YYYY-MM-DD.log files in the folder, sorted.
inline std::vector<std::string> log_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("zorvik.") && name.ends_with(".log") && name.size() == 21) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback listener on a port the system picked; nothing is accepted
// unless the test does so.
class Listener {
 public:
  Listener() {
    const PickedPort picked = bind_picked_port(INADDR_LOOPBACK, /*reuse=*/false, /*backlog=*/16);
    fd_ = picked.fd;
    port_ = picked.port;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Accepts one connection within `limit`; -1 on time-out.
  int accept(std::chrono::milliseconds limit) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return cloexec_accept(fd_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// How long a silent listener holds a connection once the request is in:
// the shutdown client's 500 ms read limit several times over, for a loaded
// machine, while a client that waits five seconds can never close first.
inline constexpr std::chrono::milliseconds kSilentHold{3000};

// Accepts one connection on `listener`, reads the client's request without a
// word in answer and holds the connection open until the client closes its
// end, or until `hold` has passed since the request came in, when it closes
// the connection itself. Resolves to true when the client closed first. The
// client's read limit starts when it has sent its request, before the
// listener sees it: a client whose limit is `hold` or longer always sees the
// connection end first, and the start-up of a loaded machine is not counted.
inline std::future<bool> hold_silently(const Listener& listener,
                                       std::chrono::milliseconds hold = kSilentHold) {
  return std::async(std::launch::async, [&listener, hold] {
    using Clock = std::chrono::steady_clock;
    const int fd = listener.accept(30s);
    if (fd < 0) return false;
    std::optional<Clock::time_point> until;
    bool client_closed = false;
    char buffer[512];
    for (;;) {
      auto left = 30000ms;
      if (until) left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()));
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        if (!until) until = Clock::now() + hold;  // the request, left unanswered
        continue;
      }
      // Seen closed before `until`: it gave up on its own.
      client_closed = until && Clock::now() < *until;
      break;
    }
    ::close(fd);
    return client_closed;
  });
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = cloexec_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` to 127.0.0.1:port and reads until the peer closes (or `limit`).
inline std::optional<std::string> request_reply(std::uint16_t port, const std::string& request,
                                           std::chrono::milliseconds limit = 30s) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  send_quietly(fd, request.data(), request.size());
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

inline std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  return request_reply(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

}  // namespace zorvik::test
