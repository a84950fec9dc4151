// The built-in responder, in a network namespace that each test makes for
// itself (only its loopback interface), so nothing reaches a real network.
// Needs root (CI on these machines has it); skips elsewhere.
#include "zorvik/core/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The name at `pos` of a DNS message, following compression pointers; `pos`
// moves past the name where it is written. Nothing when malformed.
std::optional<std::string> read_name(const std::string& message, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  bool jumped = false;
  for (int steps = 0; steps < 128; ++steps) {
    if (at >= message.size()) return std::nullopt;
    const auto length = static_cast<unsigned char>(message[at]);
    if (length == 0) {
      if (!jumped) pos = at + 1;
      return name;
    }
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= message.size()) return std::nullopt;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = ((length & 0x3f) << 8) | static_cast<unsigned char>(message[at + 1]);
      continue;
    }
    if ((length & 0xc0) != 0 || at + 1 + length > message.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(message, at + 1, length);
    at += 1 + length;
  }
  return std::nullopt;
}

struct PointerRecord {
  std::string name;
  std::string target;
  std::uint32_t ttl = 0;
};

// The PTR records of a response, from every section.
std::vector<PointerRecord> pointer_records(const std::string& message) {
  std::vector<PointerRecord> found;
  if (message.size() < 12 || (static_cast<unsigned char>(message[2]) & 0x80) == 0) return found;
  auto u16 = [&](std::size_t at) {
    const auto high = static_cast<unsigned char>(message[at]);
    const auto low = static_cast<unsigned char>(message[at + 1]);
    return static_cast<unsigned>((high << 8) | low);
  };
  std::size_t pos = 12;
  for (unsigned q = u16(4); q > 0; --q) {
    if (!read_name(message, pos) || pos + 4 > message.size()) return found;
    pos += 4;
  }
  for (unsigned r = u16(6) + u16(8) + u16(10); r > 0; --r) {
    auto name = read_name(message, pos);
    if (!name || pos + 10 > message.size()) return found;
    const unsigned type = u16(pos);
    const std::uint32_t ttl = (static_cast<std::uint32_t>(u16(pos + 4)) << 16) | u16(pos + 6);
    const std::size_t length = u16(pos + 8);
    std::size_t data = pos + 10;
    pos = data + length;
    if (pos > message.size()) return found;
    if (type != 12) continue;
    if (auto target = read_name(message, data)) found.push_back({*name, *target, ttl});
  }
  return found;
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

  // True once a goodbye (a PTR record with a lifetime of 0) for `instance`
  // of `type` arrives, within `limit`. Asks nothing.
  bool goodbye_of(const std::string& type, const std::string& instance, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[9000];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      for (const auto& record : pointer_records(std::string(buffer, static_cast<std::size_t>(n)))) {
        if (record.ttl == 0 && record.name == type && record.target == instance + "." + type) return true;
      }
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
  void TearDown() override { ::unsetenv(kDelayVariable); }

  // Holds the goodbyes of responders created from now on back by `delay`
  // (milliseconds, as the variable takes them), so that they leave only if
  // somebody waits for them.
  static void hold_goodbyes_back(const std::string& delay) { ::setenv(kDelayVariable, delay.c_str(), 1); }
  static void hold_goodbyes_back() { hold_goodbyes_back(std::to_string(kHeldBack.count())); }
  static std::string held_back_line(long long delay_ms) {
    return "debug zorvik_core::mdns: mDNS goodbyes held back " + std::to_string(delay_ms) +
           " ms by ZORVIK_TEST_GOODBYE_DELAY_MS, a testing aid";
  }
  static constexpr const char* kDelayVariable = MdnsResponder::kTestGoodbyeDelayVariable.data();
  static constexpr auto kHeldBack = 500ms;  // well inside kGoodbyeWaitLimit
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
  EXPECT_TRUE(wait_for_goodbyes(0ms));  // a responder that ended keeps nobody waiting
  stop_advertising(advertiser);  // nothing left to stop
}

// The end of the process waits while a goodbye is still to be sent, and no
// longer: the responder's thread is held back before its goodbyes, so the
// short wait cannot have seen it end, whatever the machine's speed.
TEST_F(BuiltinResponder, TheEndOfTheProcessWaitsForAGoodbyeStillToBeSentAndNoLonger) {
  hold_goodbyes_back();
  test::LogLines logs;
  ServiceAdvertiser advertiser =
      advertise_service(8765, {.tool_path = "/nonexistent/dns-sd", .instance_name = "Waited-Mac"});
  ASSERT_NE(advertiser.responder, nullptr) << logs.all();
  EXPECT_EQ(logs.count(held_back_line(kHeldBack.count())), 1u) << logs.all();
  LoopbackQuerier querier;
  ASSERT_TRUE(querier.bound());
  ASSERT_TRUE(querier.ask(LoopbackQuerier::ptr_query("_zorvik._tcp.local"), std::string("\x0aWaited-Mac", 11)));
  EXPECT_TRUE(wait_for_goodbyes(0ms));  // a responder still serving holds no exit up

  auto responder = advertiser.responder;
  stop_advertising(advertiser);
  EXPECT_FALSE(wait_for_goodbyes(kHeldBack / 5));  // the goodbye has not left yet
  EXPECT_TRUE(wait_for_goodbyes(10s));
  EXPECT_TRUE(responder->wait_finished(0ms));
  // Sent before the thread ended: already here, nothing later can come.
  EXPECT_TRUE(querier.goodbye_of("_zorvik._tcp.local", "Waited-Mac", 3s));
  EXPECT_TRUE(wait_for_goodbyes(0ms));  // a responder that ended keeps nobody waiting
}

// The test seam takes only a number of milliseconds, and never more than its cap.
TEST_F(BuiltinResponder, GoodbyesAreHeldBackOnlyByANumberAndAtMostTheCap) {
  const struct {
    const char* value;
    std::optional<int> held_back_ms;
  } cases[] = {
      {"1", 1},       {"2000", 2000}, {"2001", 2000}, {"99999999999999999999999", 2000},
      {"0", {}},      {"", {}},       {"-5", {}},     {"5ms", {}},
      {" 5", {}},     {"+5", {}},     {"five", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string("value \"") + row.value + "\"");
    hold_goodbyes_back(row.value);
    test::LogLines logs;
    auto responder = MdnsResponder::create("Seam-Mac");
    ASSERT_NE(responder, nullptr);
    std::vector<std::string> said;  // the responder's other lines (Avahi's own) do not count
    for (const auto& line : logs.lines()) {
      if (line.find("held back") != std::string::npos) said.push_back(line);
    }
    EXPECT_EQ(said, row.held_back_ms ? std::vector{held_back_line(*row.held_back_ms)} : std::vector<std::string>{});
  }
  EXPECT_TRUE(wait_for_goodbyes(10s));  // none held back outlives the test
}

// What main does at its end, in a process of its own: stop advertising, let
// the goodbyes leave, and end at once (SIGKILL to itself: no later step can
// help, not even a sanitizer's pause at exit for the threads still running).
// The browser must have the goodbye once that process is gone. The
// responder's thread is held back before its goodbyes, so they leave only
// if the process waits for them.
TEST_F(BuiltinResponder, AProcessThatEndsRightAfterStoppingHasSentTheGoodbye) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    hold_goodbyes_back();
    ServiceAdvertiser advertiser =
        advertise_service(8765, {.tool_path = "/nonexistent/dns-sd", .instance_name = "Leaving-Mac"});
    if (!advertiser.responder) ::_exit(3);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // the test gave up
    stop_advertising(advertiser);
    wait_for_goodbyes();
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  ::close(go[0]);
  // Every way out of this test ends the child.
  struct Child {
    pid_t pid;
    int go;
    std::optional<int> status;
    ~Child() {
      ::close(go);
      if (status) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    bool ended_within(std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      for (;;) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
          status = raw;
          return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
    }
  } child{pid, go[1], std::nullopt};

  LoopbackQuerier querier;
  ASSERT_TRUE(querier.bound());
  ASSERT_TRUE(querier.ask(LoopbackQuerier::ptr_query("_zorvik._tcp.local"), std::string("\x0bLeaving-Mac", 12)))
      << "the instance was never announced";

  ASSERT_EQ(::write(child.go, "x", 1), 1);
  ASSERT_TRUE(child.ended_within(10s)) << "the process did not end after stopping";
  ASSERT_TRUE(WIFSIGNALED(*child.status) && WTERMSIG(*child.status) == SIGKILL)
      << "it ended otherwise than at its end: " << *child.status;
  // Only what it sent before it ended can come now: no later packet exists.
  EXPECT_TRUE(querier.goodbye_of("_zorvik._tcp.local", "Leaving-Mac", 3s));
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
