// What a session posts into the system through MacInjector, read back from
// the CoreGraphics stand-in's record.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core_graphics.hpp"
#include "platform/core_graphics_control.hpp"
#include "support/retry.hpp"
#include "support/wait_until.hpp"
#include "test_server.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/mac_injector.hpp"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

class WsSessionPosted : public ::testing::Test {
 protected:
  void SetUp() override { cg_control::reset(); }
  void TearDown() override { cg_control::reset(); }

  static std::vector<cg_control::PostedEvent> mouse_events() {
    std::vector<cg_control::PostedEvent> mouse;
    for (auto& e : cg_control::posted_events()) {
      if (e.kind == cg_control::EventKind::Mouse) mouse.push_back(e);
    }
    return mouse;
  }
  static bool wait_for_mouse_events(std::size_t count, std::chrono::milliseconds timeout = 10000ms) {
    return test::wait_until([&] { return mouse_events().size() >= count; }, timeout);
  }
  // Every session has run its end steps up to unregistering, which comes
  // after the last event they post: nothing more can be posted for it.
  static bool sessions_ended(const TestServer& server) {
    return test::wait_until([&] {
      auto& registry = *server.state().clients;
      std::lock_guard lock(registry.mutex);
      return server.state().connection_count->load() == 0 && registry.entries.empty();
    }, 10000ms);
  }
};

TEST_F(WsSessionPosted, DisconnectWhileDrawingPostsUpThenLeaveAtTheLastPoint) {
  TestServerOptions options;
  options.injector = std::make_shared<MacInjector>();
  TestServer server(options);
  {
    WsClient client(server.port());
    ASSERT_TRUE(client.next_of_type("init"));
    ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.25f, 0.5f));
    ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.5f, 0.75f));
    ASSERT_TRUE(wait_for_mouse_events(2));
    client.drop();
  }
  ASSERT_TRUE(sessions_ended(server));
  const auto events = mouse_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, kCGEventLeftMouseDown);
  EXPECT_EQ(events[1].type, kCGEventLeftMouseDragged);
  for (int i : {2, 3}) {
    EXPECT_EQ(events[i].type, kCGEventLeftMouseUp) << i;  // the up, then the leave
    EXPECT_EQ(events[i].x, events[1].x) << i;
    EXPECT_EQ(events[i].y, events[1].y) << i;
  }
  EXPECT_EQ(server.state().connection_count->load(), 0u);
  EXPECT_EQ(server.state().pen_owner->load(), 0u);
}

TEST_F(WsSessionPosted, WatchdogPostsUpWhereThePenStopped) {
  // A loaded machine that stalls the client for 90 ms between its down and
  // its move lets the watchdog lift the pen before the move (which then
  // moves a lifted pen); such a run is made again (at most five times).
  test::retry_spoiled(5, [](test::Attempt& attempt) {
    cg_control::reset();
    TestServerOptions options;
    options.injector = std::make_shared<MacInjector>();
    TestServer server(options);
    WsClient client(server.port());
    ASSERT_TRUE(client.next_of_type("init"));
    ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.1f, 0.2f));
    ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.3f, 0.4f));
    ASSERT_TRUE(wait_for_mouse_events(3));
    const auto events = mouse_events();
    if (attempt.retry_if(events[1].type == kCGEventLeftMouseUp, "lifted before the move")) return;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].type, kCGEventLeftMouseDragged);
    EXPECT_EQ(events[2].type, kCGEventLeftMouseUp);
    EXPECT_EQ(events[2].x, events[1].x);
    EXPECT_EQ(events[2].y, events[1].y);
    EXPECT_FALSE(server.injector().is_pen_down());
    EXPECT_FALSE(client.is_closed());
  });
}

// A right-button stroke that the client never ends: whatever lifts it
// releases the right button it pressed.
TEST_F(WsSessionPosted, StrokeLiftedForTheClientReleasesTheButtonItPressed) {
  enum class Ending { Watchdog, Reset };
  for (const Ending ending : {Ending::Watchdog, Ending::Reset}) {
    SCOPED_TRACE(ending == Ending::Watchdog ? "watchdog" : "reset");
    cg_control::reset();
    TestServerOptions options;
    options.injector = std::make_shared<MacInjector>();
    TestServer server(options);
    WsClient client(server.port());
    ASSERT_TRUE(client.next_of_type("init"));
    PointerFrame down;
    down.action = static_cast<std::uint8_t>(PointerAction::Down);
    down.button = 2;
    down.x = 0.4f;
    down.y = 0.6f;
    down.pressure = 0.5f;
    ASSERT_TRUE(client.send_frame(down));
    ASSERT_TRUE(wait_for_mouse_events(1));
    if (ending == Ending::Reset) client.reset();
    ASSERT_TRUE(wait_for_mouse_events(2));
    // The watchdog lifted it with the client still there; the session then
    // ends as well, so that nothing more of it can follow in either case.
    if (ending == Ending::Watchdog) {
      EXPECT_FALSE(client.is_closed());
      client.close();
    }
    ASSERT_TRUE(sessions_ended(server));
    const auto events = mouse_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, kCGEventRightMouseDown);
    EXPECT_EQ(events[1].type, kCGEventRightMouseUp);
    EXPECT_EQ(events[1].x, events[0].x);
    EXPECT_EQ(events[1].y, events[0].y);
    EXPECT_EQ(events[2].type, kCGEventLeftMouseUp);  // the leave after the last session
    EXPECT_FALSE(server.injector().is_pen_down());
    EXPECT_EQ(server.state().pen_owner->load(), 0u);
  }
}

}  // namespace
}  // namespace zorvik::testing
