#pragma once
// Test helpers for the USB transport: the Python usbmuxd (fake_usbmuxd.py)
// as a child process, and a companion app that speaks tunnel frames over
// plain blocking sockets on 127.0.0.1. Every wait has a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloexec_fd.hpp"
#include "picked_port.hpp"

extern char** environ;

namespace zorvik::usbtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How long the helpers below wait unless told otherwise: generous, for a
// loaded machine; a wait that succeeds ends as soon as it can.
inline constexpr std::chrono::milliseconds kWaitLimit = 30s;

// The daemon as a child process. `port` 0 lets the system choose one.
class FakeUsbmuxd {
 public:
  explicit FakeUsbmuxd(std::uint16_t port = 0) {
    int in_pipe[2], out_pipe[2];
    if (test::cloexec_pipe(in_pipe) != 0 || test::cloexec_pipe(out_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string script = ZORVIK_FAKE_USBMUXD;
    std::string port_text = std::to_string(port);
    // Debian's interpreter (installed with the build's packages), not a shim
    // that a user's PATH may put first.
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<char*> argv{python.data(), script.data(), port_text.data(), nullptr};
    if (posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    reader_ = std::thread([this] { read_lines(); });
    auto line = next_line(kWaitLimit);
    if (line && line->rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

  ~FakeUsbmuxd() { stop(); }
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // Closing its input ends the daemon; it is killed if it lingers.
  void stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      const auto deadline = Clock::now() + 5s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // Sends a command and waits until the daemon has carried it out.
  bool command(const json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return wait_event([&](const json& e) { return e.value("event", "") == "done" && e.value("cmd", "") == cmd["cmd"]; },
                      kWaitLimit)
        .has_value();
  }

  // The next reported event that matches (earlier ones are kept for later waits).
  std::optional<json> wait_event(const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          json e = *it;
          events_.erase(it);
          return e;
        }
      }
      if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
          if (match(*it)) {
            json e = *it;
            events_.erase(it);
            return e;
          }
        }
        return std::nullopt;
      }
    }
  }

  std::optional<json> wait_request(const std::string& type, std::chrono::milliseconds limit = kWaitLimit) {
    return wait_event([&](const json& e) { return e.value("event", "") == "request" && e.value("type", "") == type; },
                      limit);
  }

  // Every event seen so far and not yet taken, of one kind.
  std::vector<json> take_all(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->value("event", "") == event) {
        out.push_back(*it);
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return std::nullopt;
    auto line = lines_.front();
    lines_.pop_front();
    return line;
  }

  void read_lines() {
    std::string pending;
    char buffer[4096];
    bool first = true;
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        std::lock_guard lock(mutex_);
        if (first) {
          lines_.push_back(line);
          first = false;
        } else {
          auto parsed = json::parse(line, nullptr, false);
          if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::deque<json> events_;
  bool closed_ = false;
};

// One side of a plain TCP connection with timed reads.
class Peer {
 public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&& other) noexcept {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = test::send_quietly(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly `count` bytes, or nothing when the peer closes or time runs out.
  std::optional<std::string> read_exact(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) return std::nullopt;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the other side closed within the limit (data before that is discarded).
  bool closed_by_peer(std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    const test::PickedPort picked = test::bind_picked_port(INADDR_LOOPBACK, /*reuse=*/false, /*backlog=*/16);
    fd_ = picked.fd;
    port_ = picked.port;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

  Peer accept(std::chrono::milliseconds limit = kWaitLimit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Peer();
    const int fd = test::cloexec_accept(fd_);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return Peer(fd);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Tunnel frames as the companion app writes and reads them.
inline std::string tunnel_frame(std::uint8_t kind, const std::string& payload) {
  std::string frame{char(0x57), char(kind), char(payload.size() & 0xff), char(payload.size() >> 8)};
  return frame + payload;
}

struct AppFrame {
  std::uint8_t kind = 0;
  std::string payload;
};

inline std::optional<AppFrame> read_app_frame(Peer& peer, std::chrono::milliseconds limit = kWaitLimit) {
  auto header = peer.read_exact(4, limit);
  if (!header || static_cast<std::uint8_t>((*header)[0]) != 0x57) return std::nullopt;
  const std::size_t length = std::size_t(std::uint8_t((*header)[2])) | std::size_t(std::uint8_t((*header)[3])) << 8;
  auto payload = length ? peer.read_exact(length, limit) : std::optional<std::string>(std::string());
  if (!payload) return std::nullopt;
  return AppFrame{static_cast<std::uint8_t>((*header)[1]), *payload};
}

// The next JSON frame whose "type" is `type`, skipping others.
inline std::optional<json> read_app_message(Peer& peer, const std::string& type,
                                            std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = read_app_frame(peer, left);
    if (!frame) return std::nullopt;
    if (frame->kind != 2) continue;
    auto message = json::parse(frame->payload, nullptr, false);
    if (!message.is_discarded() && message.value("type", "") == type) return message;
  }
}

}  // namespace zorvik::usbtest
