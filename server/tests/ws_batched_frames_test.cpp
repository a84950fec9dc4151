// Messages that reach the server together, in one write: a session reads
// the pointer frames it already holds whole without waiting for the socket
// again, and must still serve every message in order, answer pings and
// refuse a malformed frame. Run on strands of a shared io_context and on
// io_contexts of one thread each, as the program runs connections.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/retry.hpp"
#include "support/wait_until.hpp"
#include "test_server.hpp"
#include "ws_raw_client.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::retry_spoiled;
using test::wait_until;

std::string pointer(PointerAction action, float x) { return client_frame(0x82, pointer_payload(action, x)); }
std::string text(const std::string& json) { return client_frame(0x81, json); }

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

  static std::vector<std::pair<PointerAction, float>> actions_and_xs(const std::vector<InjectedEvent>& recorded) {
    std::vector<std::pair<PointerAction, float>> events;
    for (const auto& e : recorded) events.emplace_back(e.action, e.x);
    return events;
  }
  std::vector<std::pair<PointerAction, float>> injected() const { return actions_and_xs(injector_->events()); }
  bool settled() const {
    return server_.state().connection_count->load() == 0 && server_.state().pen_owner->load() == 0;
  }
  // A loaded machine can stall the session for more than 90 ms between two
  // frames of a batch, and the pen watchdog then rightly lifts the pen in the
  // middle of it; a test about the batch sends it again, on a new connection
  // once the last one has ended and the record is cleared.
  bool start_again() {
    if (!wait_until([&] { return settled(); })) return false;
    injector_->clear();
    return true;
  }

  std::shared_ptr<RecordingInjector> injector_;
  TestServer server_;
};

TEST_P(BatchedFrames, MessagesSentTogetherAreServedInOrder) {
  retry_spoiled(5, [&](test::Attempt& attempt) {
    if (attempt.number() > 1) {
      ASSERT_TRUE(start_again());
    }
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
    if (attempt.retry_if(lifted_mid_stroke(injector_->events()), "the watchdog lifted the pen mid-batch")) return;
    const std::vector<std::pair<PointerAction, float>> expected = {
        {PointerAction::Down, 0.1f}, {PointerAction::Move, 0.2f}, {PointerAction::Move, 0.3f},
        {PointerAction::Move, 0.4f}, {PointerAction::Move, 0.5f}, {PointerAction::Up, 0.6f}};
    EXPECT_EQ(injected(), expected);
    EXPECT_EQ(injector_->hotkeys(), std::vector<std::string>{"undo"});
    EXPECT_EQ(server_.state().pen_owner->load(), 0u);
  });
}

TEST_P(BatchedFrames, ThousandsOfFramesInOneWriteAreAllInjectedInOrder) {
  retry_spoiled(5, [&](test::Attempt& attempt) {
    if (attempt.number() > 1) {
      ASSERT_TRUE(start_again());
    }
    RawClient client(server_.port());
    ASSERT_TRUE(wait_until([&] { return server_.state().connection_count->load() == 1; }));
    constexpr int kMoves = 5000;
    std::string batch = pointer(PointerAction::Down, 0.0f);
    for (int i = 1; i <= kMoves; ++i) batch += pointer(PointerAction::Move, static_cast<float>(i) / kMoves);
    batch += text(R"({"type":"ping","time":1})");
    client.send(batch);
    ASSERT_FALSE(client.frames_until([](const ServerFrame& frame) { return is_json_pong(frame, 1); }).empty());

    const auto recorded = injector_->events();
    // No up is sent: the watchdog lifts the pen 90 ms after the last move,
    // which may already have happened; one before that broke the batch up.
    if (attempt.retry_if(lifted_mid_stroke(recorded), "the watchdog lifted the pen mid-batch")) return;
    auto events = actions_and_xs(recorded);
    if (!events.empty() && events.back().first == PointerAction::Up) events.pop_back();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kMoves + 1));
    EXPECT_EQ(events.front().first, PointerAction::Down);
    for (int i = 1; i <= kMoves; ++i) {
      ASSERT_EQ(events[i].first, PointerAction::Move) << i;
      ASSERT_EQ(events[i].second, static_cast<float>(i) / kMoves) << "frame " << i << " out of order";
    }
  });
}

TEST_P(BatchedFrames, AMalformedFrameAfterGoodOnesEndsTheSessionOnceTheyAreServed) {
  retry_spoiled(5, [&](test::Attempt& attempt) {
    if (attempt.number() > 1) {
      ASSERT_TRUE(start_again());
    }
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
    // The watchdog lifted the pen between the down and the move.
    if (attempt.retry_if(events.size() > 1 && events[1].first == PointerAction::Up, "lifted before the move")) {
      return;
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], std::make_pair(PointerAction::Down, 0.1f));
    EXPECT_EQ(events[1], std::make_pair(PointerAction::Move, 0.2f));
    EXPECT_EQ(events[2].first, PointerAction::Up);
    EXPECT_EQ(events[3].first, PointerAction::Leave);
  });
}

// A client may send its first messages in the same write as the upgrade
// request: they reach the server's HTTP reader with the request and must be
// served first, in order, as if they had come after it. With many frames
// the write is longer than the reader's first read, so they continue on
// the socket.
TEST_P(BatchedFrames, MessagesSentWithTheUpgradeRequestAreServedInOrder) {
  for (const int moves : {1, 300}) {
    SCOPED_TRACE(moves);
    injector_->clear();
    // Hovers and moves: no pen is claimed, so the pen watchdog adds nothing between them.
    std::string with_upgrade = pointer(PointerAction::Hover, 0.0f);
    std::vector<std::pair<PointerAction, float>> expected = {{PointerAction::Hover, 0.0f}};
    for (int i = 1; i <= moves; ++i) {
      const float x = static_cast<float>(i) / static_cast<float>(moves + 1);
      with_upgrade += pointer(PointerAction::Move, x);
      expected.emplace_back(PointerAction::Move, x);
    }
    with_upgrade += client_frame(0x89, "u") + text(R"({"type":"ping","time":3})");
    RawClient client(server_.port(), {.with_upgrade = with_upgrade});
    ASSERT_TRUE(client.upgraded());

    bool control_pong = false;
    const auto frames = client.frames_until([&](const ServerFrame& frame) {
      if (frame.op == 0xA && frame.payload == "u") control_pong = true;
      return is_json_pong(frame, 3);
    });
    ASSERT_FALSE(frames.empty());
    const auto first = nlohmann::json::parse(frames.front().payload, nullptr, false);
    EXPECT_TRUE(first.is_object() && first.value("type", "") == "init") << "init comes first";
    EXPECT_TRUE(control_pong) << "the protocol ping was answered";
    ASSERT_TRUE(is_json_pong(frames.back(), 3)) << "the ping was answered";
    ASSERT_TRUE(wait_until([&] { return injector_->events().size() >= expected.size(); }));
    EXPECT_EQ(injected(), expected);

    client.close();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
  }
}

TEST_P(BatchedFrames, AFrameCutAtTheEndOfTheUpgradeWriteIsCompletedByTheNextWrite) {
  const std::string cut = pointer(PointerAction::Move, 0.2f);
  RawClient client(server_.port(), {.with_upgrade = pointer(PointerAction::Hover, 0.1f) + cut.substr(0, 9)});
  ASSERT_TRUE(client.upgraded());
  // The session has started and holds the first half before the rest is sent.
  ASSERT_FALSE(client.frames_until([](const ServerFrame& frame) { return frame.op == 0x1; }).empty());
  ASSERT_TRUE(wait_until([&] { return injector_->events().size() >= 1; }));
  ASSERT_TRUE(client.send(cut.substr(9) + pointer(PointerAction::Up, 0.3f) + text(R"({"type":"ping","time":4})")));
  const auto frames =
      client.frames_until([](const ServerFrame& frame) { return is_json_pong(frame, 4) || frame.op == 0x8; });
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(is_json_pong(frames.back(), 4))
      << "op " << int(frames.back().op) << ", close code " << close_code(frames.back());
  ASSERT_TRUE(wait_until([&] { return injector_->events().size() >= 3; }));
  const std::vector<std::pair<PointerAction, float>> expected = {
      {PointerAction::Hover, 0.1f}, {PointerAction::Move, 0.2f}, {PointerAction::Up, 0.3f}};
  EXPECT_EQ(injected(), expected);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, BatchedFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ContextPerThread" : "SharedContext";
                         });

}  // namespace
}  // namespace zorvik::testing
