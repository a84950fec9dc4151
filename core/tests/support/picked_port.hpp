#pragma once
// A TCP socket bound on a port the system picks: the tests' listeners and
// held ports start from one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "cloexec_fd.hpp"

namespace zorvik::test {

struct PickedPort {
  int fd = -1;
  std::uint16_t port = 0;
};

// Bound to `address` (host order), with address reuse when `reuse` is set,
// and listening when `backlog` is above 0.
inline PickedPort bind_picked_port(std::uint32_t address, bool reuse, int backlog) {
  PickedPort picked{cloexec_socket(), 0};
  if (reuse) {
    int on = 1;
    ::setsockopt(picked.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(address);
  ::bind(picked.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  if (backlog > 0) ::listen(picked.fd, backlog);
  socklen_t length = sizeof bound;
  ::getsockname(picked.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  picked.port = ntohs(bound.sin_port);
  return picked;
}

}  // namespace zorvik::test
