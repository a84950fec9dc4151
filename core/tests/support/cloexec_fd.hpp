#pragma once
// Sockets and pipes that the tests' child processes do not inherit, and a
// send() that never raises SIGPIPE. macOS has no SOCK_CLOEXEC, accept4,
// pipe2 or MSG_NOSIGNAL: there the close-on-exec flag is set afterwards and
// a socket is told not to raise SIGPIPE itself (SO_NOSIGPIPE).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace zorvik::test {

// Close-on-exec, and no SIGPIPE from a stream socket (`socket` false: a pipe).
inline int mark_cloexec(int fd, bool socket) {
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  if (socket) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#else
  (void)socket;
#endif
  return fd;
}

inline int cloexec_socket(int domain = AF_INET, int type = SOCK_STREAM) {
#if defined(SOCK_CLOEXEC)
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  return mark_cloexec(::socket(domain, type, 0), true);
#endif
}

// 0, or -1 with errno, as socketpair().
inline int cloexec_socketpair(int domain, int type, int fds[2]) {
#if defined(SOCK_CLOEXEC)
  return ::socketpair(domain, type | SOCK_CLOEXEC, 0, fds);
#else
  if (::socketpair(domain, type, 0, fds) != 0) return -1;
  mark_cloexec(fds[0], true);
  mark_cloexec(fds[1], true);
  return 0;
#endif
}

inline int cloexec_accept(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return mark_cloexec(::accept(listener, nullptr, nullptr), true);
#endif
}

// 0, or -1 with errno, as pipe().
inline int cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  mark_cloexec(fds[0], false);
  mark_cloexec(fds[1], false);
  return 0;
#endif
}

// send() that never raises SIGPIPE when the peer has gone.
inline ssize_t send_quietly(int fd, const void* data, std::size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);  // the socket carries SO_NOSIGPIPE
#endif
}

}  // namespace zorvik::test
