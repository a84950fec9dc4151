// The built-in mDNS responder's packet handling, fed raw packets as the
// network would: the responder (Avahi's stack, a prebuilt library) runs on
// the loopback interface of a network namespace this process makes for
// itself, and every input goes out as one multicast datagram from port 5353,
// where queries and responses alike are taken in. After each packet the
// responder must still answer a plain unicast-style query for its host name
// within a time limit: a crash, a hang or a wedged responder is a finding.
// Avahi itself carries no coverage instrumentation, so the search leans on
// the seeds and the dictionary rather than on feedback from inside it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "zorvik/core/mdns_responder.hpp"

using namespace zorvik;

namespace {

constexpr std::size_t kLargestPacket = 9000;  // the responder's own receive limit
// Generous, for a loaded machine: a responder that stays silent this long is wedged.
constexpr auto kAnswerLimit = std::chrono::seconds(20);
// The first answer comes only once the host name has been claimed.
constexpr auto kFirstAnswerLimit = std::chrono::seconds(60);

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "mdns_packet fuzzer cannot start: %s (%s)\n", what, std::strerror(errno));
  std::exit(1);
}

// Loopback only, in a namespace of our own: nothing leaves this machine.
void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) give_up("unshare");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) give_up("loopback flags");
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) give_up("loopback up");
  ::close(fd);
}

int loopback_sender(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Only what is sent to this socket itself, not all the group's traffic.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) give_up("bind");
  return fd;
}

void send_to_group(int fd, const void* data, std::size_t size) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
}

std::string dns_name(const std::string& label) {
  return static_cast<char>(label.size()) + label + "\x05local" + std::string(1, '\0');
}

struct Harness {
  std::shared_ptr<MdnsResponder> responder;
  int packet_fd = -1;  // port 5353: what it sends counts as multicast DNS traffic
  int query_fd = -1;   // another port: its queries are answered straight back
  std::uint16_t next_id = 1;

  // A query for the host's address under its name or the names it would
  // move to after a conflict a packet provoked.
  std::string address_query(std::uint16_t id) const {
    std::string packet{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    for (const char* name : {"Fuzz-Mac", "Fuzz-Mac-2", "Fuzz-Mac-3", "Fuzz-Mac-4"}) {
      packet += dns_name(name) + std::string("\0\x01\0\x01", 4);
    }
    return packet;
  }

  // True once the responder answers, within the limit.
  bool answers(std::chrono::seconds limit = kAnswerLimit) {
    const std::uint16_t id = next_id++;
    const std::string query = address_query(id);
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[kLargestPacket];
    while (std::chrono::steady_clock::now() < until) {
      send_to_group(query_fd, query.data(), query.size());
      const auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      while (std::chrono::steady_clock::now() < resend) {
        pollfd ready{query_fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(query_fd, buffer, sizeof buffer, 0);
        if (n >= 12 && static_cast<std::uint8_t>(buffer[0]) == (id >> 8) &&
            static_cast<std::uint8_t>(buffer[1]) == (id & 0xff) && (buffer[2] & 0x80)) {
          return true;
        }
      }
    }
    return false;
  }
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_private_network();
  harness = new Harness;
  harness->responder = MdnsResponder::create("Fuzz-Mac");
  if (!harness->responder) give_up("responder");
  if (!harness->responder->register_service({.service_type = "_zorvik._tcp.local.",
                                             .instance_name = "Fuzz-Mac",
                                             .host_name = "Fuzz-Mac.local.",
                                             .port = 8765,
                                             .txt = {{"app", "Zorvik"}}})) {
    give_up("register");
  }
  harness->packet_fd = loopback_sender(5353);
  harness->query_fd = loopback_sender(0);
  if (!harness->answers(kFirstAnswerLimit)) give_up("the responder never answered");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  send_to_group(harness->packet_fd, data, std::min(size, kLargestPacket));
  ZORVIK_FUZZ_CHECK(!harness->responder->wait_finished(std::chrono::milliseconds(0)));
  ZORVIK_FUZZ_CHECK(harness->answers());
  return 0;
}
