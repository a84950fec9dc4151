#pragma once
// Waits on the soak's child processes (the server half, the test usbmuxd),
// each with a time limit: a child that hangs fails the soak instead of
// holding it for ever.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace zorvik::soak {

// One line from `fd` (without its end), read a byte at a time so that
// nothing after it is taken from the pipe; nothing when the writer closed
// the pipe or `limit` passed first.
inline std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return text;
    }
    text.push_back(c);
  }
}

// The child's wait status once it has exited; after `limit` it is killed
// and reaped, and nothing is returned.
inline std::optional<int> wait_child_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorvik::soak
