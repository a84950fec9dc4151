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
// empty) and closes after `hold`. Returns the request it read.
std::future<std::string> serve_once(const test::Listener& listener, std::string reply,
                                    std::chrono::milliseconds hold = 0ms) {
  return std::async(std::launch::async, [&listener, reply, hold] {
    int fd = listener.accept(5s);
    if (fd < 0) return std::string();
    std::string request;
    char buffer[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (!reply.empty()) test::send_quietly(fd, reply.data(), reply.size());
    std::this_thread::sleep_for(hold);
    ::close(fd);
    return request;
  });
}

TEST(ShutdownClient, SucceedsOnAReplyContaining200Ok) {
  test::Listener listener;
  auto served = serve_once(listener, "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(shutdown_exchange(listener.port()));
  EXPECT_EQ(served.get(), shutdown_request_bytes(listener.port()));
}

TEST(ShutdownClient, FailsOnOtherReplies) {
  for (std::string reply : {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n",
                            "SSH-2.0-OpenSSH_9.2\r\n"}) {
    test::Listener listener;
    auto served = serve_once(listener, reply);
    EXPECT_FALSE(shutdown_exchange(listener.port())) << reply;
    served.get();
  }
}

TEST(ShutdownClient, LooksOnlyAtTheFirst128Bytes) {
  test::Listener listener;
  auto served = serve_once(listener, std::string(128, 'x') + "HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(shutdown_exchange(listener.port()));
  served.get();
}

TEST(ShutdownClient, FailsWhenTheServerClosesWithoutAReply) {
  test::Listener listener;
  auto served = serve_once(listener, "");
  EXPECT_FALSE(shutdown_exchange(listener.port()));
  served.get();
}

TEST(ShutdownClient, FailsAfterTheReadTimeOutWhenNoReplyComes) {
  test::Listener listener;
  auto served = serve_once(listener, "", 1500ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown_exchange(listener.port()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);
  served.get();
}

TEST(ShutdownClient, FailsAtOnceWhenNothingListens) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown_exchange(test::unused_port()));
  // Refused at once: neither of the 500 ms time-outs is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 450ms);
}

}  // namespace
}  // namespace zorvik
