// The program under a small descriptor limit: it takes the hard limit at
// start, and refuses WebSocket connections beyond its cap, so that
// discovery and shutdown still answer while many tablets hold sessions.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "process_support.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Server {
  test::TempDir dir;
  std::unique_ptr<test::Child> child;
  std::uint16_t port = 0;

  bool start() {
    fs::create_directories(dir.path() / "home");
    child = std::make_unique<test::Child>(
        std::vector<std::string>{"--headless", "--mock", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"HOME", (dir.path() / "home").string()},
                                                          {"XDG_DATA_HOME", std::nullopt},
                                                          {"ZORVIK_LOG", std::nullopt},
                                                          {"ZORVIK_DNSSD", "off"},
                                                          {"NO_COLOR", "1"}},
        dir.path());
    if (!child->wait_for_output("Running in headless mode.")) return false;
    std::smatch match;
    const std::string out = child->out();
    if (!std::regex_search(out, match, std::regex(R"(listening on http://0\.0\.0\.0:(\d+)\n)"))) return false;
    port = static_cast<std::uint16_t>(std::stoi(match[1]));
    return true;
  }
};

// "soft hard" of the process's open-file limit, from /proc (Linux only:
// macOS shows no other process's limits).
std::pair<std::string, std::string> open_file_limit(pid_t pid) {
#if !defined(__linux__)
  (void)pid;
  return {};
#endif
  std::istringstream lines(test::read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimitAtStart) {
#if !defined(__linux__)
  GTEST_SKIP() << "another process's open-file limit is read from /proc, which only Linux has";
#endif
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "hard limit too small to test";
  // The child inherits a soft limit of 256, as programs on macOS get.
  rlimit lowered = own;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Server server;
  const bool started = server.start();
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(started) << server.child->err();

  const auto [soft, hard] = open_file_limit(server.child->pid());
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

// A WebSocket handshake on a blocking socket with 30 s time-outs. The socket
// stays open while the object lives.
class WsHandshake {
 public:
  explicit WsHandshake(std::uint16_t port) {
    fd_ = test::cloexec_socket();
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (test::send_quietly(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
    char c;
    while (reply_.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) reply_.push_back(c);
    if (!reply_.starts_with("HTTP/1.1 101")) {
      // A refusal: its body, up to the server's close.
      char buffer[1024];
      ssize_t n = 0;
      while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) reply_.append(buffer, static_cast<std::size_t>(n));
      closed_by_server_ = n == 0;
    }
  }
  ~WsHandshake() { ::close(fd_); }
  WsHandshake(const WsHandshake&) = delete;
  WsHandshake& operator=(const WsHandshake&) = delete;

  bool open() const { return reply_.starts_with("HTTP/1.1 101"); }
  // An unsolicited pong (masked, empty): a frame that keeps the session alive.
  void send_pong() const {
    static const char pong[] = {'\x8a', '\x80', 0x11, 0x22, 0x33, 0x44};
    test::send_quietly(fd_, pong, sizeof pong);
  }
  bool refused() const { return reply_.starts_with("HTTP/1.1 503"); }
  bool closed_by_server() const { return closed_by_server_; }
  const std::string& reply() const { return reply_; }

 private:
  int fd_ = -1;
  std::string reply_;
  bool closed_by_server_ = false;
};

TEST(DescriptorLimit, WebSocketsBeyondTheCapAreRefusedAndHttpStillAnswers) {
#if !defined(__linux__)
  GTEST_SKIP() << "lowering a running process's limit needs prlimit, which only Linux has";
#else
  Server server;
  ASSERT_TRUE(server.start()) << server.child->err();
  // From here on the program may hold 256 descriptors, as on macOS where the
  // hard limit cannot be raised.
  const rlimit small{256, 256};
  ASSERT_EQ(::prlimit(server.child->pid(), RLIMIT_NOFILE, &small, nullptr), 0);

  std::vector<std::unique_ptr<WsHandshake>> clients;
  int open = 0;
  int refused = 0;
  // These clients never read, so they never answer the server's pings, which
  // would end their sessions 5 s after their last frame. A pong from each
  // every half second keeps them, however long the handshakes take.
  std::mutex clients_mutex;
  std::condition_variable stop_keeping;
  bool keeping = true;
  std::thread keeper([&] {
    std::unique_lock lock(clients_mutex);
    while (!stop_keeping.wait_for(lock, 500ms, [&] { return !keeping; })) {
      for (const auto& client : clients) {
        if (client->open()) client->send_pong();
      }
    }
  });
  const auto stop_keeper = [&] {
    {
      std::lock_guard lock(clients_mutex);
      keeping = false;
    }
    stop_keeping.notify_all();
    if (keeper.joinable()) keeper.join();
  };
  const std::unique_ptr<void, std::function<void(void*)>> keeper_guard(&keeper, [&](void*) { stop_keeper(); });
  constexpr int kClients = 100;
  for (int i = 0; i < kClients; ++i) {
    auto client = std::make_unique<WsHandshake>(server.port);
    if (client->open()) {
      ++open;
    } else if (client->refused()) {
      ++refused;
      EXPECT_NE(client->reply().find("Too many WebSocket connections"), std::string::npos) << client->reply();
      EXPECT_TRUE(client->closed_by_server());
    }
    std::lock_guard lock(clients_mutex);
    clients.push_back(std::move(client));
  }
  EXPECT_EQ(open, 64);
  EXPECT_EQ(refused, kClients - 64);

  // Discovery answers while the sessions live.
  const auto discovery = test::http_get(server.port, "/api/discovery");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->starts_with("HTTP/1.1 200")) << *discovery;

  // A session that ends gives its place back.
  {
    std::lock_guard lock(clients_mutex);
    clients.erase(clients.begin(), clients.begin() + 5);
  }
  bool reopened = test::wait_until([&] { return WsHandshake(server.port).open(); }, 30s);
  EXPECT_TRUE(reopened);
  stop_keeper();

  // Shutdown still answers. (Asked directly rather than through the shutdown
  // client, whose 500 ms a loaded machine may exceed: the answer is what counts.)
  const auto shutdown = test::request_reply(server.port, "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                             std::to_string(server.port) +
                                                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(shutdown->starts_with("HTTP/1.1 200 OK\r\n")) << *shutdown;
  EXPECT_EQ(server.child->wait_exit(30s), 0) << server.child->err();
  EXPECT_NE(server.child->out().find("Refused a WebSocket connection: 64 are open, the most allowed"),
            std::string::npos);
#endif
}

}  // namespace
}  // namespace zorvik
