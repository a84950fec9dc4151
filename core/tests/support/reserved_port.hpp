#pragma once
// A loopback port held by a test while it lives: bound but not listening, so
// a connection to 127.0.0.1 on it is refused, and no other program can take
// it meanwhile (a port that was merely free a moment ago can be). A server
// that binds it with address reuse takes it over. macOS lets that happen
// only from another local address than the one the port is held on (a
// single address over the wildcard, or the wildcard over a single address):
// hold it on the address the server will not bind.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>

#include "picked_port.hpp"

namespace zorvik::test {

class ReservedPort {
 public:
  // `held_on` in host order: 127.0.0.1 for a server that binds every
  // address (as the program does); INADDR_ANY for one bound to 127.0.0.1
  // (as the test usbmuxd is).
  explicit ReservedPort(std::uint32_t held_on = INADDR_LOOPBACK) {
    const PickedPort picked = bind_picked_port(held_on, /*reuse=*/true, /*backlog=*/0);
    fd_ = picked.fd;
    port_ = picked.port;
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorvik::test
