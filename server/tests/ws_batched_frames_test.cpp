// Messages that reach the server together, in one write: a session reads
// the pointer frames it already holds whole without waiting for the socket
// again, and must still serve every message in order, answer pings and
// refuse a malformed frame. Run on strands of a shared io_context and on
// io_contexts of one thread each, as the program runs connections.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A masked client frame.
std::string client_frame(std::uint8_t first_byte, const std::string& payload, bool masked = true) {
  std::string out(1, static_cast<char>(first_byte));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (!masked) return out + payload;
  static const char key[4] = {0x1d, 0x5a, 0x7e, 0x33};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

std::string pointer_payload(PointerAction action, float x) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.button = 1;
  frame.x = x;
  frame.y = 0.5f;
  frame.pressure = 0.5f;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), kPointerFrameSize);
}

std::string pointer(PointerAction action, float x) { return client_frame(0x82, pointer_payload(action, x)); }
std::string text(const std::string& json) { return client_frame(0x81, json); }

struct ServerFrame {
  std::uint8_t op = 0;
  std::string payload;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    const std::size_t head = asio::read_until(socket_, asio::dynamic_buffer(received_), "\r\n\r\n");
    EXPECT_NE(received_.find(" 101 "), std::string::npos) << received_;
    received_.erase(0, head);
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Server frames until `stop` holds for one (included), the stream ends or the time is up.
  std::vector<ServerFrame> frames_until(const std::function<bool(const ServerFrame&)>& stop,
                                        std::chrono::milliseconds timeout = 30000ms) {
    std::vector<ServerFrame> frames;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto frame = take_frame()) {
        frames.push_back(*frame);
        if (stop(frames.back())) return frames;
      }
      if (Clock::now() >= deadline || !read_more(deadline)) return frames;
    }
  }

 private:
  std::optional<ServerFrame> take_frame() {
    if (received_.size() < 2) return std::nullopt;
    std::size_t length = static_cast<std::uint8_t>(received_[1]) & 0x7f;
    std::size_t head = 2;
    if (length == 126) {
      if (received_.size() < 4) return std::nullopt;
      length = (static_cast<std::uint8_t>(received_[2]) << 8) | static_cast<std::uint8_t>(received_[3]);
      head = 4;
    }
    if (received_.size() < head + length) return std::nullopt;
    ServerFrame frame{static_cast<std::uint8_t>(received_[0] & 0x0f), received_.substr(head, length)};
    received_.erase(0, head + length);
    return frame;
  }

  bool read_more(Clock::time_point deadline) {
    char chunk[4096];
    bool done = false;
    bool ok = false;
    socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      done = true;
      ok = !ec;
      received_.append(chunk, n);
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return ok;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
};

bool is_json_pong(const ServerFrame& frame, int time) {
  if (frame.op != 0x1) return false;
  const auto message = nlohmann::json::parse(frame.payload, nullptr, false);
  return message.is_object() && message.value("type", "") == "pong" && message.value("time", -1) == time;
}

class BatchedFrames : public ::testing::TestWithParam<bool> {
 protected:
  BatchedFrames()
      : injector_(std::make_shared<RecordingInjector>()), server_([&] {
          TestServerOptions options;
          options.injector = injector_;
          if (GetParam()) {
            options.threads = 1;
            options.connection_contexts = 2;
          }
          return options;
        }()) {}

  std::vector<std::pair<PointerAction, float>> injected() const {
    std::vector<std::pair<PointerAction, float>> events;
    for (const auto& e : injector_->events()) events.emplace_back(e.action, e.x);
    return events;
  }
  bool settled() const {
    return server_.state().connection_count->load() == 0 && server_.state().pen_owner->load() == 0;
  }
  // A loaded machine can stall the session for more than 90 ms between two
  // frames of a batch, and the pen watchdog then rightly lifts the pen in the
  // middle of it; a test about the batch sends it again, on a new connection
  // once the last one has ended and the record is cleared.
  static bool lifted_mid_batch(const std::vector<std::pair<PointerAction, float>>& events) {
    return events.size() > 1 && std::any_of(events.begin(), events.end() - 1, [](const auto& e) {
             return e.first == PointerAction::Up;
           });
  }
  bool start_again() {
    if (!wait_until([&] { return settled(); })) return false;
    injector_->clear();
    return true;
  }

  std::shared_ptr<RecordingInjector> injector_;
  TestServer server_;
};

TEST_P(BatchedFrames, MessagesSentTogetherAreServedInOrder) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) ASSERT_TRUE(start_again());
    RawClient client(server_.port());
    ASSERT_TRUE(wait_until([&] { return server_.state().connection_count->load() == 1; }));
    const std::string fragment = pointer_payload(PointerAction::Move, 0.4f);
    client.send(pointer(PointerAction::Down, 0.1f) + pointer(PointerAction::Move, 0.2f) +
                client_frame(0x89, "p") +  // a protocol ping among the pointer frames
                pointer(PointerAction::Move, 0.3f) + text(R"({"type":"hotkey","key":"undo"})") +
                client_frame(0x02, fragment.substr(0, 10)) + client_frame(0x80, fragment.substr(10)) +
                pointer(PointerAction::Move, 0.5f) + text(R"({"type":"ping","time":7})") +
                pointer(PointerAction::Up, 0.6f));

    bool control_pong = false;
    const auto frames = client.frames_until([&](const ServerFrame& frame) {
      if (frame.op == 0xA && frame.payload == "p") control_pong = true;
      return control_pong && is_json_pong(frame, 7);
    });
    EXPECT_TRUE(control_pong) << "the protocol ping was answered";
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(is_json_pong(frames.back(), 7));
    ASSERT_TRUE(wait_until([&] {
      const auto events = injected();
      return !events.empty() && events.back() == std::make_pair(PointerAction::Up, 0.6f);
    }));
    if (lifted_mid_batch(injected()) && attempt < 5) continue;
    const std::vector<std::pair<PointerAction, float>> expected = {
        {PointerAction::Down, 0.1f}, {PointerAction::Move, 0.2f}, {PointerAction::Move, 0.3f},
        {PointerAction::Move, 0.4f}, {PointerAction::Move, 0.5f}, {PointerAction::Up, 0.6f}};
    EXPECT_EQ(injected(), expected);
    EXPECT_EQ(injector_->hotkeys(), std::vector<std::string>{"undo"});
    EXPECT_EQ(server_.state().pen_owner->load(), 0u);
    return;
  }
}

TEST_P(BatchedFrames, ThousandsOfFramesInOneWriteAreAllInjectedInOrder) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) ASSERT_TRUE(start_again());
    RawClient client(server_.port());
    ASSERT_TRUE(wait_until([&] { return server_.state().connection_count->load() == 1; }));
    constexpr int kMoves = 5000;
    std::string batch = pointer(PointerAction::Down, 0.0f);
    for (int i = 1; i <= kMoves; ++i) batch += pointer(PointerAction::Move, static_cast<float>(i) / kMoves);
    batch += text(R"({"type":"ping","time":1})");
    client.send(batch);
    ASSERT_FALSE(client.frames_until([](const ServerFrame& frame) { return is_json_pong(frame, 1); }).empty());

    auto events = injected();
    // No up is sent: the watchdog lifts the pen 90 ms after the last move,
    // which may already have happened.
    if (!events.empty() && events.back().first == PointerAction::Up) events.pop_back();
    if (std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == PointerAction::Up; }) &&
        attempt < 5) {
      continue;
    }
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kMoves + 1));
    EXPECT_EQ(events.front().first, PointerAction::Down);
    for (int i = 1; i <= kMoves; ++i) {
      ASSERT_EQ(events[i].first, PointerAction::Move) << i;
      ASSERT_EQ(events[i].second, static_cast<float>(i) / kMoves) << "frame " << i << " out of order";
    }
    return;
  }
}

TEST_P(BatchedFrames, AMalformedFrameAfterGoodOnesEndsTheSessionOnceTheyAreServed) {
  RawClient client(server_.port());
  ASSERT_TRUE(wait_until([&] { return server_.state().connection_count->load() == 1; }));
  client.send(pointer(PointerAction::Down, 0.1f) + pointer(PointerAction::Move, 0.2f) +
              client_frame(0x82, pointer_payload(PointerAction::Move, 0.3f), /*masked=*/false) +
              pointer(PointerAction::Move, 0.4f));
  const auto frames = client.frames_until([](const ServerFrame& frame) { return frame.op == 0x8; });
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().op, 0x8) << "a close frame";
  ASSERT_GE(frames.back().payload.size(), 2u);
  const int code = (static_cast<std::uint8_t>(frames.back().payload[0]) << 8) |
                   static_cast<std::uint8_t>(frames.back().payload[1]);
  EXPECT_EQ(code, 1002);
  client.close();  // the server waits for the client to go after its close frame
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  // The two good frames, then the end steps lift the pen and leave.
  const auto events = injected();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], std::make_pair(PointerAction::Down, 0.1f));
  EXPECT_EQ(events[1], std::make_pair(PointerAction::Move, 0.2f));
  EXPECT_EQ(events[2].first, PointerAction::Up);
  EXPECT_EQ(events[3].first, PointerAction::Leave);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, BatchedFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ContextPerThread" : "SharedContext";
                         });

}  // namespace
}  // namespace zorvik::testing
