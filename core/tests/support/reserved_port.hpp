#pragma once
// A loopback port held by a test while it lives: bound but not listening, so
// a connection to 127.0.0.1 on it is refused, and no other program can take
// it meanwhile (a port that was merely free a moment ago can be). A server
// that binds it with address reuse takes it over. macOS lets that happen
// only from another local address than the one the port is held on (a
// single address over the wildcard, or the wildcard over a single address):
// hold it on the address the server will not bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "cloexec_fd.hpp"

namespace zorvik::test {

class ReservedPort {
 public:
  // `held_on` in host order: 127.0.0.1 for a server that binds every
  // address (as the program does); INADDR_ANY for one bound to 127.0.0.1
  // (as the test usbmuxd is).
  explicit ReservedPort(std::uint32_t held_on = INADDR_LOOPBACK) : fd_(cloexec_socket()) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(held_on);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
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
