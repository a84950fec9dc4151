/*
 * Makes a descriptor that notify() turns readable and drain() quiets: one eventfd serving both
 * ends on Linux, otherwise a pipe whose ends are non-blocking and close-on-exec. A failed setup
 * leaves both descriptors at -1, which valid() reports and which notify() and drain() treat as
 * no-ops.
 */
#include "wake_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace zorvik {

namespace {

#if !defined(__linux__)
bool make_nonblocking_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is added to the existing status flags, so notify never blocks on a full pipe and
  // drain stops once the pipe is empty.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
#endif

}  // namespace

WakeChannel::WakeChannel() {
#if defined(__linux__)
  read_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  write_fd_ = read_fd_;
#else
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (!make_nonblocking_cloexec(fds[0]) || !make_nonblocking_cloexec(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
#endif
}

WakeChannel::~WakeChannel() {
  // For an eventfd both fields hold one descriptor, so it is closed only once.
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

bool WakeChannel::notify() {
  if (write_fd_ < 0) return false;
#if defined(__linux__)
  const std::uint64_t one = 1;
  return ::write(write_fd_, &one, sizeof one) == sizeof one;
#else
  const char one = 1;
  ssize_t written;
  do {
    written = ::write(write_fd_, &one, 1);
  } while (written < 0 && errno == EINTR);
  // A full pipe already holds a wake that the watcher has yet to drain.
  return written == 1 || (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
#endif
}

void WakeChannel::drain() {
  if (read_fd_ < 0) return;
#if defined(__linux__)
  std::uint64_t count = 0;
  // One read of an eventfd returns its counter and resets it to zero, however many notifies came
  // before.
  [[maybe_unused]] auto ignored = ::read(read_fd_, &count, sizeof count);
#else
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN) or closed
  }
#endif
}

}  // namespace zorvik
