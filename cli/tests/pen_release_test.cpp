// A pen held down through a WebSocket while the program stops: the program,
// with the platform injector over the event stand-in, must leave the button up.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "process_support.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kLeftMouseDown = 1;
constexpr int kLeftMouseUp = 2;

std::vector<nlohmann::json> event_lines(const fs::path& path) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(test::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.contains("type")) events.push_back(std::move(event));
  }
  return events;
}

// A minimal WebSocket client over a blocking socket with 5 s time-outs:
// enough to open /ws and send masked binary frames.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) {
    fd_ = test::cloexec_socket();
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(request)) return;
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) reply.push_back(c);
    open_ = reply.starts_with("HTTP/1.1 101");
  }
  ~WsClient() { ::close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool is_open() const { return open_; }

  bool send_binary(const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x82));                         // final, binary
    frame.push_back(static_cast<char>(0x80 | payload.size()));        // masked, short length
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return send_all(frame);
  }

 private:
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = test::send_quietly(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
};

std::string frame_bytes(PointerAction action, float x, float y, float pressure) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.button = action == PointerAction::Up ? 0 : 1;
  frame.x = x;
  frame.y = y;
  frame.pressure = pressure;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(PenRelease, APenHeldAtExitIsLifted) {
  test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path event_log = dir.path() / "events.jsonl";
  fs::create_directories(home);
  test::Child server({"--headless", "--port", "0"},
                     {{"HOME", home.string()},
                      {"XDG_DATA_HOME", std::nullopt},
                      {"NO_COLOR", "1"},
                      {"ZORVIK_LOG", std::nullopt},
                      {"ZORVIK_CG_EVENT_LOG", event_log.string()}},
                     dir.path());
  ASSERT_TRUE(server.wait_for_output("Running in headless mode.")) << server.err();
  std::smatch match;
  std::string out = server.out();
  ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(listening on http://0\.0\.0\.0:(\d+)\n)"))) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

  WsClient ws(port);
  ASSERT_TRUE(ws.is_open());
  ASSERT_TRUE(ws.send_binary(frame_bytes(PointerAction::Down, 0.25f, 0.5f, 0.6f)));

  // Keep drawing, so that the pen stays with this client until the server is gone.
  std::atomic<bool> drawing{true};
  std::thread drawer([&] {
    float x = 0.25f;
    while (drawing) {
      x = x < 0.7f ? x + 0.001f : 0.25f;
      if (!ws.send_binary(frame_bytes(PointerAction::Move, x, 0.5f, 0.6f))) break;
      std::this_thread::sleep_for(10ms);
    }
  });
  bool down_posted = test::wait_until(
      [&] {
        for (const auto& e : event_lines(event_log))
          if (e["type"] == kLeftMouseDown) return true;
        return false;
      },
      5s);
  if (!down_posted) {
    drawing = false;
    drawer.join();
    FAIL() << "the pen-down never reached the injector through /ws";
  }

  test::Child client({"--shutdown", "--port", std::to_string(port)}, {{"HOME", home.string()}}, dir.path());
  EXPECT_EQ(client.wait_exit(), 0) << client.err();
  auto status = server.wait_exit();
  drawing = false;
  drawer.join();
  EXPECT_EQ(status, 0) << server.err();

  auto events = event_lines(event_log);
  ASSERT_GE(events.size(), 2u);
  const auto& last = events.back();
  const auto& before = events[events.size() - 2];
  EXPECT_EQ(last["type"], kLeftMouseUp) << last.dump();
  EXPECT_NE(before["type"], kLeftMouseUp) << before.dump();
  EXPECT_EQ(last["x"], before["x"]);
  EXPECT_EQ(last["y"], before["y"]);
}

}  // namespace
}  // namespace zorvik
