#pragma once
// The first line a child process writes to a pipe: how Xvfb and dbus-daemon
// tell the address they chose.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zorvik::test {

// Reads `fd` up to its first newline (not kept), its end, or `limit`.
inline std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  pollfd waiting{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && ::poll(&waiting, 1, 500) >= 0) {
    char c = 0;
    if (!(waiting.revents & (POLLIN | POLLHUP))) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace zorvik::test
