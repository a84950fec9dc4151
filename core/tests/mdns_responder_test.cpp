// The built-in responder, in a network namespace that each test makes for
// itself (only its loopback interface), so nothing reaches a real network.
// Needs root (CI on these machines has it); skips elsewhere.
#include "zorvik/core/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/log_lines.hpp"
#include "zorvik/core/service_advertiser.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Moves this test's process into a new network namespace with loopback up.
// Threads started afterwards (the responder's) are in it too.
std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  if (!up) return std::string("loopback up: ") + std::strerror(errno);
  return std::nullopt;
}

std::string dns_name(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    auto dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// A one-question mDNS client on loopback: sends `query` until a multicast
// answer arrives that contains `wanted`, within `limit`.
class LoopbackQuerier {
 public:
  LoopbackQuerier() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    ip_mreq membership{};
    ::inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
    membership.imr_interface = loopback;
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    timeval tick{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~LoopbackQuerier() { ::close(fd_); }

  bool bound() const { return bound_; }

  void send(const std::string& packet) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  static std::string ptr_query(const std::string& name) {
    std::string packet("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
    return packet + dns_name(name) + std::string("\0\x0c\0\x01", 4);
  }

  // True once an answer (QR bit set) holding `wanted` arrives.
  bool ask(const std::string& query, const std::string& wanted, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto next_send = std::chrono::steady_clock::now();
    char buffer[9000];
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= next_send) {
        send(query);
        next_send += 1s;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 12 || (static_cast<unsigned char>(buffer[2]) & 0x80) == 0) continue;
      if (std::string(buffer, static_cast<std::size_t>(n)).find(wanted) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class BuiltinResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_private_network()) GTEST_SKIP() << "no private network namespace here (" << *why << ")";
  }
};

TEST_F(BuiltinResponder, TakesOverWhenTheToolCannotStartAndStopsOnRequest) {
  test::LogLines logs;
  ServiceAdvertiser advertiser =
      advertise_service(8765, {.tool_path = "/nonexistent/dns-sd", .instance_name = "Test-Mac"});
  EXPECT_FALSE(advertiser.child.has_value());
  ASSERT_NE(advertiser.responder, nullptr) << logs.all();
  const std::string text = logs.all();
  EXPECT_NE(text.find("warning zorvik_core::mdns: /nonexistent/dns-sd failed to start"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("info zorvik_core::mdns: mDNS service registered for _zorvik._tcp.local. on port 8765\n"),
            std::string::npos)
      << text;

  LoopbackQuerier querier;
  ASSERT_TRUE(querier.bound());
  const std::string instance = std::string("\x08Test-Mac", 9);
  EXPECT_TRUE(querier.ask(LoopbackQuerier::ptr_query("_zorvik._tcp.local"), instance));
  // The TXT record carries the three properties in order.
  std::string txt;
  for (std::string entry : {"version=0.7.1", "app=Zorvik", "hostname=Test-Mac"}) {
    txt += static_cast<char>(entry.size()) + entry;
  }
  EXPECT_TRUE(querier.ask(LoopbackQuerier::ptr_query("_zorvik._tcp.local"), txt));

  auto responder = advertiser.responder;
  stop_advertising(advertiser);
  EXPECT_EQ(advertiser.responder, nullptr);
  EXPECT_TRUE(responder->wait_finished(10s));
  stop_advertising(advertiser);  // nothing left to stop
}

TEST_F(BuiltinResponder, SurvivesMalformedPacketsAndStillAnswers) {
  auto responder = MdnsResponder::create("Sturdy-Mac");
  ASSERT_NE(responder, nullptr);
  ASSERT_TRUE(responder->register_service({.service_type = "_zorvik._tcp.local.",
                                           .instance_name = "Sturdy-Mac",
                                           .host_name = "Sturdy-Mac.local.",
                                           .port = 9000,
                                           .txt = {{"app", "Zorvik"}}}));
  LoopbackQuerier querier;
  ASSERT_TRUE(querier.bound());
  const std::string query = LoopbackQuerier::ptr_query("_zorvik._tcp.local");
  ASSERT_TRUE(querier.ask(query, "Sturdy-Mac"));

  const std::string header_one_question("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  const std::string response_header("\0\0\x84\0\0\0\0\1\0\0\0\0", 12);
  std::string oversized;
  for (int i = 0; i < 8; ++i) oversized += '\x3f' + std::string(63, 'a');
  const std::vector<std::string> malformed = {
      std::string("\0\0\0", 3),                                                   // truncated header
      header_one_question,                                                         // a question that is missing
      header_one_question + std::string("\xc0\x0c\0\x0c\0\x01", 6),                // pointer to itself
      header_one_question + std::string("\x01" "a\xc0\x0c\0\x0c\0\x01", 8),        // loop through a label
      header_one_question + std::string("\xc0\xff\0\x0c\0\x01", 6),                // pointer past the end
      header_one_question + oversized + std::string("\0\0\x0c\0\x01", 5),          // name over 255 bytes
      header_one_question + std::string("\x80" "abc\0\0\x0c\0\x01", 9),            // reserved label type
      header_one_question + std::string("\x3f" "abc", 4),                          // label cut short
      std::string("\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12),                 // counts with nothing behind
      response_header + std::string("\xc0\x0c\0\x0c\0\x01\0\0\0\x10\xff\xff", 12),  // answer that loops and lies
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& packet : malformed) querier.send(packet);
  }
  EXPECT_TRUE(querier.ask(query, "Sturdy-Mac"));
  responder->shutdown();
  EXPECT_TRUE(responder->wait_finished(10s));
}

TEST_F(BuiltinResponder, RefusesADescriptionItCannotPublish) {
  auto responder = MdnsResponder::create("Plain-Mac");
  ASSERT_NE(responder, nullptr);
  EXPECT_FALSE(responder->register_service(
      {.service_type = "no-type", .instance_name = "Plain-Mac", .host_name = "Plain-Mac.local.", .port = 1, .txt = {}}));
  EXPECT_FALSE(responder->register_service({.service_type = "_zorvik._tcp.local.",
                                            .instance_name = std::string(70, 'x'),
                                            .host_name = "Plain-Mac.local.",
                                            .port = 1,
                                            .txt = {}}));
  responder->shutdown();
  responder->shutdown();  // once is enough
  EXPECT_TRUE(responder->wait_finished(10s));
  EXPECT_FALSE(responder->register_service(
      {.service_type = "_zorvik._tcp.local.", .instance_name = "Late", .host_name = "Plain-Mac.local.", .port = 1, .txt = {}}));
}

TEST_F(BuiltinResponder, HostNameThatIsNotOneLabelLeavesTheServerUnadvertised) {
  test::LogLines logs;
  // A host name may run to 255 bytes; one DNS label holds 63.
  ServiceAdvertiser advertiser =
      advertise_service(8765, {.tool_path = "/nonexistent/dns-sd", .instance_name = std::string(80, 'h')});
  EXPECT_FALSE(advertiser.child.has_value());
  EXPECT_EQ(advertiser.responder, nullptr);
  EXPECT_EQ(logs.all().find("mDNS service registered"), std::string::npos) << logs.all();
}

}  // namespace
}  // namespace zorvik
