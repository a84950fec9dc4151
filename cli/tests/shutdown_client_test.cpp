#include <gtest/gtest.h>

#include <future>

#include "test_support.hpp"
#include "zorvik/cli/shutdown_client.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownClient, RequestBytes) {
  EXPECT_EQ(shutdown_request_bytes(9000),
            "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(shutdown_request_bytes(65535),
            "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:65535\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Accepts one connection, reads the request, answers `reply` (nothing when
// empty) and closes. Returns the request it read.
std::future<std::string> serve_once(const test::Listener& listener, std::string reply) {
  return std::async(std::launch::async, [&listener, reply] {
    int fd = listener.accept(30s);
    if (fd < 0) return std::string();
    std::string request;
    char buffer[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (!reply.empty()) test::send_quietly(fd, reply.data(), reply.size());
    ::close(fd);
    return request;
  });
}

// The verdict on what arrives, with a read time-out that a loaded machine's
// stalls cannot reach: the reply under test is never late.
constexpr ShutdownTimeouts kPatient{kShutdownConnectTimeout, std::chrono::seconds(30)};

TEST(ShutdownClient, SucceedsOnAReplyContaining200Ok) {
  test::Listener listener;
  auto served = serve_once(listener, "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(shutdown_exchange(listener.port(), kPatient));
  EXPECT_EQ(served.get(), shutdown_request_bytes(listener.port()));
}

TEST(ShutdownClient, FailsOnOtherReplies) {
  for (std::string reply : {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n",
                            "SSH-2.0-OpenSSH_9.2\r\n"}) {
    test::Listener listener;
    auto served = serve_once(listener, reply);
    EXPECT_FALSE(shutdown_exchange(listener.port(), kPatient)) << reply;
    served.get();
  }
}

TEST(ShutdownClient, LooksOnlyAtTheFirst128Bytes) {
  test::Listener listener;
  auto served = serve_once(listener, std::string(128, 'x') + "HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(shutdown_exchange(listener.port(), kPatient));
  served.get();
}

TEST(ShutdownClient, FailsWhenTheServerClosesWithoutAReply) {
  test::Listener listener;
  auto served = serve_once(listener, "");
  EXPECT_FALSE(shutdown_exchange(listener.port(), kPatient));
  served.get();
}

TEST(ShutdownClient, FailsAfterTheReadTimeOutWhenNoReplyComes) {
  // The listener holds the connection open, silent, for a few seconds after
  // the request: the client must give up by its own read time-out and close
  // the connection first. One that waited as long as the hold (5 s, say)
  // sees the connection end first, however loaded the machine.
  test::Listener listener;
  auto held = test::hold_silently(listener);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown_exchange(listener.port()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(held.get()) << "the client was still waiting when the listener closed the connection";
  // SO_RCVTIMEO may round the 500 ms down by a clock tick.
  EXPECT_GE(took, 450ms);
}

TEST(ShutdownClient, FailsAtOnceWhenNothingListens) {
  // Refused at once: with both time-outs far longer than the whole test may
  // take, a client that waited for either could not return in time.
  test::ReservedPort refusing;
  const ShutdownTimeouts long_limits{std::chrono::minutes(2), std::chrono::minutes(2)};
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown_exchange(refusing.port(), long_limits));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
}

}  // namespace
}  // namespace zorvik
