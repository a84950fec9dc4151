// WebSocket sessions through real clients against the real server on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/retry.hpp"
#include "support/wait_until.hpp"
#include "test_server.hpp"
#include "ws_test_client.hpp"
#include "zorvik/server/connection_id.hpp"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using test::LogLines;
using test::retry_spoiled;
using test::wait_until;

std::vector<PointerAction> actions_of(const std::vector<InjectedEvent>& events) {
  std::vector<PointerAction> actions;
  for (const auto& e : events) actions.push_back(e.action);
  return actions;
}

// A server whose injector records every event.
struct SessionServer {
  std::shared_ptr<RecordingInjector> injector;
  TestServer server;

  explicit SessionServer(std::shared_ptr<Injector> inner = nullptr, int threads = 3)
      : SessionServer(std::move(inner), [&] {
          TestServerOptions options;
          options.threads = threads;
          return options;
        }()) {}
  // `options` as given but for the injector: the recording one around `inner`.
  SessionServer(std::shared_ptr<Injector> inner, TestServerOptions options)
      : injector(std::make_shared<RecordingInjector>(std::move(inner))), server([&] {
          options.injector = injector;
          return options;
        }()) {}

  std::uint16_t port() const { return server.port(); }
  const AppState& state() const { return server.state(); }
  std::size_t connections() const { return server.state().connection_count->load(); }
  std::uint64_t pen_owner() const { return server.state().pen_owner->load(); }
  std::size_t registered() const {
    auto& registry = *server.state().clients;
    std::lock_guard lock(registry.mutex);
    return registry.entries.size();
  }
  bool settled() const { return connections() == 0 && pen_owner() == 0 && registered() == 0; }

  // UI events until `stop` matches one (included) or the time limit passes.
  std::vector<UiEvent> ui_events_until(const std::function<bool(const UiEvent&)>& stop,
                                       std::chrono::milliseconds timeout = 30000ms) {
    std::vector<UiEvent> seen;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return seen;
      auto event = server.ui_rx().receive_for(left);
      if (!event) return seen;
      seen.push_back(std::move(*event));
      if (stop(seen.back())) return seen;
    }
  }
  std::vector<UiEvent> drain_ui() {
    std::vector<UiEvent> seen;
    while (auto event = server.ui_rx().try_receive()) seen.push_back(std::move(*event));
    return seen;
  }
};

template <class T>
bool is(const UiEvent& event) {
  return std::holds_alternative<T>(event.value);
}

std::vector<std::string> pen_actions(const std::vector<UiEvent>& events) {
  std::vector<std::string> actions;
  for (const auto& e : events) {
    if (auto* pen = std::get_if<UiEvent::PenActivity>(&e.value)) actions.push_back(pen->action);
  }
  return actions;
}

// Sends a ping message and waits for its pong: everything sent before has been handled.
void round_trip(WsClient& client, std::uint64_t time = 1) {
  ASSERT_TRUE(client.send_json({{"type", "ping"}, {"time", time}}));
  auto pong = client.next_of_type("pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["time"], time);
}

// The session starts its UI throttle just before its event loop, which may
// be after the client already saw init and ClientConnected. Its first pong
// comes from that loop: 40 ms after it, the 33 ms have passed.
void past_the_ui_throttle_from_the_session_start(WsClient& client) {
  round_trip(client);
  std::this_thread::sleep_for(40ms);
}

// Keeps a stroke going with a move every 10 ms from a thread of its own, so
// that the pen watchdog leaves the pen alone even on a loaded machine.
class KeepDrawing {
 public:
  KeepDrawing(WsClient& client, float x) : thread_([this, &client, x] {
    while (!stop_) {
      client.send_pointer(PointerAction::Move, x, 0.5f);
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~KeepDrawing() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// From the down at `down_x` up to the first release after it, only the
// owner's events (by their x) may have been injected.
void expect_exclusive(const std::vector<InjectedEvent>& events, float down_x, const std::vector<float>& owner_xs) {
  auto it = std::find_if(events.begin(), events.end(),
                         [&](const InjectedEvent& e) { return e.action == PointerAction::Down && e.x == down_x; });
  ASSERT_NE(it, events.end()) << "no down at " << down_x;
  for (++it; it != events.end(); ++it) {
    EXPECT_NE(std::find(owner_xs.begin(), owner_xs.end(), it->x), owner_xs.end())
        << "an event at x " << it->x << " got through while the pen was held";
    if (it->action == PointerAction::Up || it->action == PointerAction::Leave) return;
  }
}

// ---- start ----------------------------------------------------------------------

TEST(WsSession, InitComesFirstEvenWhenClientInfoIsSentAtOnce) {
  SessionServer s;
  s.server.injector().set_active_display(1);
  WsClient client(s.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_json({{"type", "client_info"}, {"info", {{"host", "192.168.1.20:8765"}}}}));
  auto first = client.next();
  ASSERT_TRUE(first.has_value());
  const json init = first->json();
  EXPECT_EQ(init["type"], "init");
  EXPECT_EQ(init["active_monitor"], 1);
  EXPECT_EQ(init["server_port"], s.port());
  ASSERT_TRUE(init["monitors"].is_array());
  EXPECT_EQ(init["monitors"].size(), 2u);
  EXPECT_EQ(init["has_pt_pen"], s.server.injector().has_pt_pen());

  // The address class first, then the client's own description.
  auto events = s.ui_events_until([](const UiEvent& e) {
    auto* c = std::get_if<UiEvent::ClientConnected>(&e.value);
    return c && c->label != "127.0.0.1";
  });
  std::vector<UiEvent::ClientConnected> connected;
  for (auto& e : events) {
    if (auto* c = std::get_if<UiEvent::ClientConnected>(&e.value)) connected.push_back(*c);
  }
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].device, "Local Device (USB / Loopback)");
  EXPECT_EQ(connected[0].label, "127.0.0.1");
  EXPECT_TRUE(connected[0].is_usb);
  EXPECT_EQ(connected[1].device, "iPad");
  EXPECT_EQ(connected[1].label, "Wi-Fi (192.168.1.20:8765)");
  EXPECT_FALSE(connected[1].is_usb);
  EXPECT_EQ(s.connections(), 1u);
}

TEST(WsSession, ClientInfoLabels) {
  SessionServer s;
  WsClient client(s.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.next_of_type("init"));
  s.ui_events_until(is<UiEvent::ClientConnected>);
  struct Case {
    json info;
    std::string device;
    std::string label;
    bool is_usb;
  };
  const std::vector<Case> cases = {
      {{{"is_usb", true}}, "iPad", "Wired USB (127.0.0.1)", true},
      {{{"host", "192.168.1.20:8765"}}, "iPad", "Wi-Fi (192.168.1.20:8765)", false},
      {json::object(), "iPad", "Wi-Fi LAN", false},
      {json(5), "iPad", "Wi-Fi LAN", false},
      {{{"device", ""}}, "", "Wi-Fi LAN", false},
      {{{"device", "Tab S9"}, {"host", ""}, {"is_usb", "yes"}}, "Tab S9", "Wi-Fi LAN", false},
      {{{"device", 7}, {"is_usb", true}, {"host", "h"}}, "iPad", "Wired USB (127.0.0.1)", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send_json({{"type", "client_info"}, {"info", c.info}}));
    auto events = s.ui_events_until(is<UiEvent::ClientConnected>);
    ASSERT_FALSE(events.empty()) << c.info;
    auto* shown = std::get_if<UiEvent::ClientConnected>(&events.back().value);
    ASSERT_NE(shown, nullptr) << c.info;
    EXPECT_EQ(shown->device, c.device) << c.info;
    EXPECT_EQ(shown->label, c.label) << c.info;
    EXPECT_EQ(shown->is_usb, c.is_usb) << c.info;
    EXPECT_EQ(s.registered(), 1u);
  }
}

// ---- messages -------------------------------------------------------------------

TEST(WsSession, PingIsAnsweredWithPong) {
  SessionServer s;
  WsClient client(s.port());
  ASSERT_TRUE(client.next_of_type("init"));
  ASSERT_TRUE(client.send_json({{"type", "ping"}, {"time", 1234}, {"client_perf", 5.5}, {"rtt", 12.0}}));
  auto pong = client.next_of_type("pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["time"], 1234);
  EXPECT_EQ((*pong)["client_perf"], 5.5);
  EXPECT_DOUBLE_EQ((*pong)["rtt_ms"].get<double>(), 12.0);
  for (const char* key : {"jitter_ms", "packet_rate_hz", "inject_us"}) EXPECT_TRUE(pong->contains(key)) << key;

  ASSERT_TRUE(client.send_json({{"type", "ping"}, {"time", 9}}));
  pong = client.next_of_type("pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_FALSE(pong->contains("client_perf"));
}

TEST(WsSession, SelectMonitorReachesEveryClient) {
  SessionServer s;
  WsClient a(s.port());
  WsClient b(s.port());
  ASSERT_TRUE(a.next_of_type("init"));
  ASSERT_TRUE(b.next_of_type("init"));
  s.server.injector().set_active_display(1);
  ASSERT_TRUE(a.send_json({{"type", "select_monitor"}, {"id", 7}}));
  for (auto* client : {&a, &b}) {
    auto changed = client->next_of_type("monitor_changed");
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ((*changed)["active_monitor"], 7);
  }
  // The injector falls back to the first display; the announcements carry 7.
  EXPECT_EQ(s.server.injector().active_display(), 0);
  auto events = s.ui_events_until(is<UiEvent::MonitorSelected>);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<UiEvent::MonitorSelected>(events.back().value).index, 7);

  ASSERT_TRUE(b.send_json({{"type", "select_monitor"}, {"id", 1}}));
  for (auto* client : {&a, &b}) {
    auto changed = client->next_of_type("monitor_changed");
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ((*changed)["active_monitor"], 1);
  }
  EXPECT_EQ(s.server.injector().active_display(), 1);
}

TEST(WsSession, MonitorChangesFromElsewhereAreRelayedAndALagOnlyCostsOldValues) {
  SessionServer s;
  WsClient client(s.port());
  ASSERT_TRUE(client.next_of_type("init"));
  // Far more than the broadcast holds, sent at once: the session relays
  // what is still held, in order, ending with the newest.
  for (int i = 0; i < 100; ++i) s.state().monitor_tx->send(i);
  std::vector<int> seen;
  while (seen.empty() || seen.back() != 99) {
    auto changed = client.next_of_type("monitor_changed");
    ASSERT_TRUE(changed.has_value()) << "stopped after " << seen.size();
    seen.push_back((*changed)["active_monitor"].get<int>());
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 16u);
}

TEST(WsSession, HotkeysAndExtendedLoggingReachInjectorAndRecorder) {
  SessionServer s;
  LogLines log;
  WsClient client(s.port());
  ASSERT_TRUE(client.next_of_type("init"));
  ASSERT_TRUE(client.send_json({{"type", "hotkey"}, {"key", "undo"}}));
  ASSERT_TRUE(client.send_json({{"type", "set_extended_logging"}, {"enabled", true}}));
  round_trip(client);
  EXPECT_EQ(s.injector->hotkeys(), std::vector<std::string>{"undo"});
  EXPECT_NE(log.all().find("info zorvik_server::server: Client set extended logging: true"), std::string::npos)
      << log.all();
}

TEST(WsSession, InvalidTextAndShortFramesChangeNothingAndKeepTheConnection) {
  SessionServer s;
  WsClient client(s.port());
  ASSERT_TRUE(client.next_of_type("init"));
  s.ui_events_until(is<UiEvent::ClientConnected>);
  std::uint8_t frame[kPointerFrameSize];
  PointerFrame down;
  down.action = 1;
  down.x = 0.5f;
  encode_pointer_frame(down, frame);
  std::uint8_t bad_action[kPointerFrameSize];
  PointerFrame zero;
  zero.action = 0;
  encode_pointer_frame(zero, bad_action);
  bad_action[0] = 6;

  ASSERT_TRUE(client.send_text("not json"));
  ASSERT_TRUE(client.send_text(R"({"type":"nope"})"));
  ASSERT_TRUE(client.send_text(R"({"type":"select_monitor"})"));
  ASSERT_TRUE(client.send_text(R"({"type":"hotkey","key":"undo"} x)"));
  ASSERT_TRUE(client.send_text(""));
  ASSERT_TRUE(client.send_binary(frame, kPointerFrameSize - 1));
  ASSERT_TRUE(client.send_binary(bad_action, kPointerFrameSize));
  ASSERT_TRUE(client.send_binary(frame, 0));
  round_trip(client);
  EXPECT_TRUE(s.injector->events().empty());
  EXPECT_TRUE(s.injector->hotkeys().empty());
  EXPECT_EQ(s.pen_owner(), 0u);
  EXPECT_TRUE(s.drain_ui().empty());
  EXPECT_FALSE(client.is_closed());

  // A longer frame is read from its first 24 bytes.
  std::uint8_t longer[30] = {};
  std::copy(frame, frame + kPointerFrameSize, longer);
  ASSERT_TRUE(client.send_binary(longer, sizeof longer));
  ASSERT_TRUE(s.injector->wait_for_events(1, 30000ms));
  EXPECT_EQ(s.injector->events()[0].action, PointerAction::Down);
}

// ---- pen ----------------------------------------------------------------------

// Whether `x` has been injected with the given action.
bool injected(const RecordingInjector& injector, PointerAction action, float x) {
  const auto events = injector.events();
  return std::any_of(events.begin(), events.end(), [&](const InjectedEvent& e) { return e.action == action && e.x == x; });
}

TEST(WsSession, PenOwnerKeepsThePenUntilItsUp) {
  // Each stroke is kept alive by a move every 10 ms. A loaded machine can
  // stall that for more than 90 ms, and the watchdog then rightly lifts the
  // pen at the stroke's last point (0.1 or 0.2 for A, 0.8 or 0.81 for B);
  // such a run shows nothing about ownership, and is made again (at most five times).
  retry_spoiled(5, [](test::Attempt& attempt) {
    SessionServer s;
    WsClient a(s.port());
    WsClient b(s.port());
    ASSERT_TRUE(a.next_of_type("init"));
    ASSERT_TRUE(b.next_of_type("init"));

    ASSERT_TRUE(a.send_pointer(PointerAction::Down, 0.1f, 0.5f));
    {
      KeepDrawing a_draws(a, 0.2f);
      // Injected after it claimed the pen.
      ASSERT_TRUE(wait_until([&] { return injected(*s.injector, PointerAction::Down, 0.1f); }, 10000ms));
      ASSERT_TRUE(b.send_pointer(PointerAction::Down, 0.9f, 0.5f));
      ASSERT_TRUE(b.send_pointer(PointerAction::Move, 0.9f, 0.5f));
      ASSERT_TRUE(b.send_json({{"type", "pointer"}, {"action", "move"}, {"x", 0.9}, {"y", 0.5}}));
      ASSERT_TRUE(b.send_pointer(PointerAction::Up, 0.9f, 0.5f));
      round_trip(b);
    }
    ASSERT_TRUE(a.send_pointer(PointerAction::Up, 0.3f, 0.5f));
    round_trip(a);
    const auto owner_after_a = s.pen_owner();

    ASSERT_TRUE(b.send_pointer(PointerAction::Down, 0.8f, 0.5f));
    {
      KeepDrawing b_draws(b, 0.81f);
      ASSERT_TRUE(wait_until([&] { return injected(*s.injector, PointerAction::Down, 0.8f); }, 10000ms));
      ASSERT_TRUE(a.send_pointer(PointerAction::Down, 0.4f, 0.5f));
      ASSERT_TRUE(a.send_pointer(PointerAction::Move, 0.4f, 0.5f));
      round_trip(a);
    }
    ASSERT_TRUE(b.send_pointer(PointerAction::Leave, 0.7f, 0.5f));
    round_trip(b);
    const auto owner_after_b = s.pen_owner();

    const auto events = s.injector->events();
    const bool lifted = std::any_of(events.begin(), events.end(), [](const InjectedEvent& e) {
      return e.action == PointerAction::Up && (e.x == 0.1f || e.x == 0.2f || e.x == 0.8f || e.x == 0.81f);
    });
    if (attempt.retry_if(lifted, "the watchdog lifted a held pen")) return;
    EXPECT_EQ(owner_after_a, 0u);
    EXPECT_EQ(owner_after_b, 0u);
    expect_exclusive(events, 0.1f, {0.1f, 0.2f, 0.3f});
    expect_exclusive(events, 0.8f, {0.8f, 0.81f, 0.7f});
    const auto count_at = [&](float x) {
      return std::count_if(events.begin(), events.end(), [&](const InjectedEvent& e) { return e.x == x; });
    };
    EXPECT_EQ(count_at(0.9f), 0) << "B drew while A held the pen";
    EXPECT_EQ(count_at(0.4f), 0) << "A drew while B held the pen";
    EXPECT_EQ(count_at(0.3f), 1);
    EXPECT_EQ(events.back().action, PointerAction::Leave);
    EXPECT_FLOAT_EQ(events.back().x, 0.7f);
  });
}

TEST(WsSession, FreePenInjectsEveryonesInputButOnlyDownClaimsIt) {
  SessionServer s;
  WsClient a(s.port());
  ASSERT_TRUE(a.next_of_type("init"));
  ASSERT_TRUE(a.send_pointer(PointerAction::Hover, 0.1f, 0.1f, 0.7f));
  ASSERT_TRUE(a.send_pointer(PointerAction::Move, 0.2f, 0.2f));
  ASSERT_TRUE(a.send_pointer(PointerAction::Up, 0.3f, 0.3f));
  round_trip(a);
  EXPECT_EQ(s.pen_owner(), 0u);
  const auto events = s.injector->events();
  EXPECT_EQ(actions_of(events),
            (std::vector<PointerAction>{PointerAction::Hover, PointerAction::Move, PointerAction::Up}));
  EXPECT_FLOAT_EQ(events[0].pressure, 0.0f);
  // Hovering never holds the pen, so the watchdog has nothing to lift.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.injector->events().size(), 3u);
}

TEST(WsSession, JsonPointerGoesTheSameWayWithItsOwnActionText) {
  SessionServer s;
  WsClient client(s.port());
  ASSERT_TRUE(client.next_of_type("init"));
  s.ui_events_until(is<UiEvent::ClientConnected>);
  past_the_ui_throttle_from_the_session_start(client);
  ASSERT_TRUE(client.send_json({{"type", "pointer"}, {"action", "drag"}, {"x", 0.25}, {"y", 0.5}, {"pressure", 0.4},
                                {"tiltX", 12.7}}));
  round_trip(client);
  const auto events = s.injector->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, PointerAction::Move);
  EXPECT_FLOAT_EQ(events[0].x, 0.25f);
  EXPECT_FLOAT_EQ(events[0].pressure, 0.4f);
  EXPECT_EQ(events[0].tilt_x, 12);
  EXPECT_EQ(s.pen_owner(), 0u);  // a move claims nothing
  auto ui = s.ui_events_until(is<UiEvent::Stats>);
  ASSERT_EQ(pen_actions(ui), std::vector<std::string>{"drag"});
  auto& pen = std::get<UiEvent::PenActivity>(ui[0].value);
  EXPECT_FLOAT_EQ(pen.pressure, 0.4f);
  EXPECT_EQ(pen.tilt_x, 12);
}

TEST(WsSession, UiEventsForDrawingAreThrottledButTheStrokeEndAlwaysShows) {
  retry_spoiled(5, [](test::Attempt& attempt) {
    SessionServer s;
    WsClient client(s.port());
    ASSERT_TRUE(client.next_of_type("init"));
    s.ui_events_until(is<UiEvent::ClientConnected>);
    past_the_ui_throttle_from_the_session_start(client);
    const auto down_sent = Clock::now();
    ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.1f, 0.1f));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.1f + i * 0.01f, 0.1f));
    ASSERT_TRUE(client.send_pointer(PointerAction::Up, 0.4f, 0.1f));
    ASSERT_TRUE(wait_until([&] {
      const auto events = s.injector->events();
      return !events.empty() && events.back().action == PointerAction::Up && events.back().x == 0.4f;
    }, 10000ms));
    if (attempt.retry_if(lifted_mid_stroke(s.injector->events()), "the watchdog lifted the pen mid-stroke")) return;

    auto ui = s.ui_events_until([](const UiEvent& e) {
      auto* pen = std::get_if<UiEvent::PenActivity>(&e.value);
      return pen && pen->action == "up";
    });
    auto stats = s.ui_events_until(is<UiEvent::Stats>, 10000ms);
    const auto actions = pen_actions(ui);
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions.front(), "down");
    EXPECT_EQ(actions.back(), "up");
    // Down and move show at most once per 33 ms: bound the count by the time
    // the server can have taken over the burst, from before the down was sent
    // until the last move had been injected.
    const auto injected = s.injector->events();
    ASSERT_GE(injected.size(), 21u);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(injected[20].at - down_sent);
    EXPECT_LE(static_cast<long long>(actions.size()), 2 + span.count() / 33) << "over " << span.count() << " ms";
    EXPECT_LT(actions.size(), 22u);
    ASSERT_EQ(stats.size(), 1u);  // every PenActivity is followed by Stats
    EXPECT_EQ(s.injector->events().size(), 22u);
  });
}

TEST(WsSession, WatchdogLiftsAnIdlePenAtItsLastPosition) {
  // A loaded machine that stalls the client for 90 ms between its down and
  // its move lets the watchdog lift the pen before the move; such a run is
  // made again (at most five times).
  retry_spoiled(5, [](test::Attempt& attempt) {
    SessionServer s;
    WsClient client(s.port());
    ASSERT_TRUE(client.next_of_type("init"));
    ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.3f, 0.4f));
    const auto move_sent = Clock::now();
    ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.35f, 0.45f));
    ASSERT_TRUE(s.injector->wait_for_events(3, 10000ms));
    const auto events = s.injector->events();
    if (attempt.retry_if(events[1].action == PointerAction::Up, "lifted before the move")) return;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].action, PointerAction::Move);
    EXPECT_EQ(events[2].action, PointerAction::Up);
    EXPECT_FLOAT_EQ(events[2].x, 0.35f);
    EXPECT_FLOAT_EQ(events[2].y, 0.45f);
    EXPECT_FLOAT_EQ(events[2].pressure, 0.0f);
    // The session noted the move after it was sent and before it was
    // injected: the 90 ms count from a point between the two.
    const auto idle_since_sent = std::chrono::duration_cast<std::chrono::microseconds>(events[2].at - move_sent);
    const auto idle_since_injected =
        std::chrono::duration_cast<std::chrono::microseconds>(events[2].at - events[1].at);
    EXPECT_GE(idle_since_sent.count(), 90000);
    EXPECT_LE(idle_since_injected.count(), 1000000)
        << "the next 40 ms tick after 90 ms, with room for a loaded machine";
    EXPECT_EQ(s.pen_owner(), 0u);
    auto ui = s.ui_events_until([](const UiEvent& e) {
      auto* pen = std::get_if<UiEvent::PenActivity>(&e.value);
      return pen && pen->action == "up";
    });
    auto stats = s.ui_events_until(is<UiEvent::Stats>, 10000ms);
    EXPECT_EQ(stats.size(), 1u);
    // The connection stays, and the next down claims the pen again: the
    // watchdog, which lifts only the owner's pen, lifts it too.
    ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.5f, 0.5f));
    ASSERT_TRUE(s.injector->wait_for_events(5, 10000ms));
    const auto again = s.injector->events();
    EXPECT_EQ(again[3].action, PointerAction::Down);
    EXPECT_EQ(again[4].action, PointerAction::Up);
    EXPECT_FLOAT_EQ(again[4].x, 0.5f);
    EXPECT_FALSE(client.is_closed());
  });
}

TEST(WsSession, DisconnectWhileHoldingThePenLiftsItAndLeavesAfterTheLastSession) {
  // The pen must still be held when the connection drops. A loaded machine
  // can stall the test long enough for the pen watchdog to lift it first, as
  // it should; its up comes with Stats and is a second up before NoClient.
  // Such a run does not show the end steps, and is made again (at most five times).
  retry_spoiled(5, [](test::Attempt& attempt) {
    SessionServer s;
    {
      WsClient client(s.port());
      ASSERT_TRUE(client.next_of_type("init"));
      ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.6f, 0.7f));
      ASSERT_TRUE(client.send_pointer(PointerAction::Move, 0.6f, 0.5f));
      // Both injected: the move is where the pen stopped when the connection dropped.
      ASSERT_TRUE(s.injector->wait_for_events(2, 10000ms));
      client.drop();
    }
    ASSERT_TRUE(wait_until([&] { return s.settled(); }, 10000ms));
    // The end steps: PenActivity up with no Stats after it, then NoClient.
    auto ui = s.ui_events_until(is<UiEvent::NoClient>, 10000ms);
    const auto actions = pen_actions(ui);
    const auto ups = std::count(actions.begin(), actions.end(), "up");
    if (attempt.retry_if(ups > 1, "the watchdog lifted the pen before the connection dropped")) return;
    EXPECT_EQ(ups, 1);

    const auto events = s.injector->events();
    ASSERT_EQ(actions_of(events), (std::vector<PointerAction>{PointerAction::Down, PointerAction::Move,
                                                              PointerAction::Up, PointerAction::Leave}));
    for (const auto* e : {&events[2], &events[3]}) {
      EXPECT_FLOAT_EQ(e->x, 0.6f);
      EXPECT_FLOAT_EQ(e->y, 0.5f);  // where the last move left it
      EXPECT_FLOAT_EQ(e->pressure, 0.0f);
    }
    ASSERT_GE(ui.size(), 2u);
    EXPECT_TRUE(is<UiEvent::NoClient>(ui.back()));
    const auto* pen = std::get_if<UiEvent::PenActivity>(&ui[ui.size() - 2].value);
    ASSERT_NE(pen, nullptr);
    EXPECT_EQ(pen->action, "up");
    EXPECT_EQ(pen->pressure, 0.0f);
    EXPECT_EQ(pen->tilt_x, 0);
  });
}

TEST(WsSession, SessionEndingBesideAnotherLiftsOnlyItsOwnPenAndFailsOver) {
  SessionServer s;
  WsClient stays(s.port());
  ASSERT_TRUE(stays.next_of_type("init"));
  ASSERT_TRUE(stays.send_json({{"type", "client_info"}, {"info", {{"host", "stay:1"}}}}));
  round_trip(stays);
  {
    WsClient leaves(s.port());
    ASSERT_TRUE(leaves.next_of_type("init"));
    ASSERT_TRUE(leaves.send_json({{"type", "client_info"}, {"info", {{"host", "leave:1"}}}}));
    ASSERT_TRUE(leaves.send_pointer(PointerAction::Down, 0.2f, 0.2f));
    round_trip(leaves);
    s.drain_ui();
    leaves.close();
  }
  ASSERT_TRUE(wait_until([&] { return s.connections() == 1 && s.registered() == 1; }));
  auto ui = s.ui_events_until(is<UiEvent::ClientConnected>);
  ASSERT_FALSE(ui.empty());
  EXPECT_EQ(std::get<UiEvent::ClientConnected>(ui.back().value).label, "Wi-Fi (stay:1) (Failover)");
  // Up for the held pen, but no leave: a session is still live.
  EXPECT_EQ(actions_of(s.injector->events()), (std::vector<PointerAction>{PointerAction::Down, PointerAction::Up}));
  EXPECT_EQ(s.pen_owner(), 0u);
}

// ---- receive errors and inactivity -----------------------------------------------

// Runs one asynchronous step on `io` within the time limit; false when it did not finish.
template <class Start>
bool run_step(boost::asio::io_context& io, Start start, std::chrono::milliseconds timeout = 30000ms) {
  bool finished = false;
  boost::system::error_code result;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    finished = true;
  });
  io.restart();
  io.run_for(timeout);
  if (!finished) {
    // An operation that completed just as the time was up still counts;
    // one still pending is abandoned.
    io.restart();
    io.poll();
  }
  return finished && !result;
}

// A raw connection upgraded by hand, for what no well-behaved client sends.
std::optional<boost::asio::ip::tcp::socket> raw_upgrade(boost::asio::io_context& io, std::uint16_t port) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  if (!run_step(io, [&](auto done) { socket.async_connect(endpoint, done); })) return std::nullopt;
  static const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!run_step(io, [&](auto done) { asio::async_write(socket, asio::buffer(request), done); })) return std::nullopt;
  std::string head;
  if (!run_step(io, [&](auto done) { asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", done); })) {
    return std::nullopt;
  }
  EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
  return socket;
}

TEST(WsSession, ReceiveErrorEndsTheSession) {
  // A connection reset is an error of the stream, not its orderly end: the
  // session must end on it too, at once, rather than read on until its
  // inactivity limit ends it (which would log the time-out).
  LogLines log;
  SessionServer s;
  boost::asio::io_context io;
  auto socket = raw_upgrade(io, s.port());
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(wait_until([&] { return s.connections() == 1; }));
  socket->set_option(boost::asio::socket_base::linger(true, 0));
  socket->close();
  ASSERT_TRUE(wait_until([&] { return s.settled(); }, 20000ms)) << "the session did not end on a receive error";
  EXPECT_EQ(log.all().find("timed out"), std::string::npos) << log.all();
}

TEST(WsSession, ProtocolViolationEndsTheSession) {
  LogLines log;
  SessionServer s;
  boost::asio::io_context io;
  auto socket = raw_upgrade(io, s.port());
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(wait_until([&] { return s.connections() == 1; }));
  // An unmasked frame with a reserved opcode: the server fails the
  // connection with a close frame; the client then goes away.
  static const std::string bad_frame("\x83\x00", 2);
  ASSERT_TRUE(run_step(io, [&](auto done) { boost::asio::async_write(*socket, boost::asio::buffer(bad_frame), done); }));
  // Everything up to the server's end of the stream: init, then a close frame.
  std::string received;
  run_step(io, [&](auto done) { boost::asio::async_read(*socket, boost::asio::dynamic_buffer(received), done); });
  EXPECT_NE(received.find('\x88'), std::string::npos) << "a close frame";
  socket->close();
  ASSERT_TRUE(wait_until([&] { return s.settled(); }, 20000ms));
  EXPECT_EQ(log.all().find("timed out"), std::string::npos) << "ended by its inactivity limit: " << log.all();
}

TEST(WsSession, SilentClientIsDroppedWhileOneAnsweringPingsStays) {
  SessionServer s;
  LogLines log;

  WsClient answering(s.port());
  ASSERT_TRUE(answering.next_of_type("init"));
  round_trip(answering);
  WsClientOptions mute_options;
  mute_options.read = false;
  WsClient silent(s.port(), mute_options);
  ASSERT_TRUE(silent.connected());
  // The hotkey is its last frame: the server reads it after this moment.
  const auto last_frame_sent = Clock::now();
  ASSERT_TRUE(silent.send_json({{"type", "hotkey"}, {"key", "esc"}}));
  ASSERT_TRUE(wait_until([&] { return s.injector->hotkeys().size() == 1; }, 10000ms));

  ASSERT_TRUE(wait_until([&] { return s.connections() == 1; }, 20000ms));
  const auto dropped_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_frame_sent);
  EXPECT_GE(dropped_after.count(), 5000);
  // At the first 2.5 s tick past the 5 s, with room for a tick a loaded machine delays.
  EXPECT_LE(dropped_after.count(), 7500 + 2500);
  EXPECT_NE(log.all().find("warning zorvik_server::server: Client "), std::string::npos) << log.all();
  EXPECT_NE(log.all().find(" timed out (>5s inactivity)"), std::string::npos) << log.all();

  // The other one has only answered pings all along and is still served.
  EXPECT_FALSE(answering.is_closed());
  round_trip(answering, 77);
  EXPECT_EQ(s.registered(), 1u);
}

TEST(WsSession, PeerThatTakesNoDataCannotStallItsSessionForEver) {
  // It holds the pen, then asks for pongs without ever reading them, until
  // the server's sends can no longer complete.
  SessionServer s;
  WsClientOptions options;
  options.read = false;
  options.receive_buffer = 4096;
  // A send that cannot complete within 5 s ends the flood below.
  WsClient client(s.port(), options, 5000ms);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_pointer(PointerAction::Down, 0.5f, 0.5f));
  ASSERT_TRUE(wait_until([&] { return s.pen_owner() != 0; }));
  const auto started = Clock::now();
  const std::string ping = R"({"type":"ping","time":1,"client_perf":123456.789})";
  int sent = 0;
  while (Clock::now() - started < 4s && client.send_text(ping)) ++sent;
  // However much it sent, the session ends: by its inactivity limit once the
  // sends have drained, or by the send limit when they cannot. Draining tens
  // of thousands of pings takes a while on a slow (sanitizer) build, hence
  // the wide bound; without the send limit it never ends.
  ASSERT_TRUE(wait_until([&] { return s.settled(); }, 60000ms)) << sent << " pings sent";
  EXPECT_EQ(actions_of(s.injector->events()).back(), PointerAction::Leave);
}

// With a send limit of 0, every send of a session completes exactly at its
// limit: the send to a reading client completes at once and its completion
// is queued; the session's thread then finds the limit's timer expired the
// next time it looks at its timers, and queues its handler behind that
// completion, ahead of the session's resumption from the send. The send
// counts as done in its completion, so that handler leaves the connection
// alone. One thread per io_context, as the program runs them, so the order
// is the thread's and not a race between threads. Each kind of send in
// turn, every one followed by a pong that shows the connection still served.
TEST(WsSession, SendsCompletingAtTheirLimitKeepTheConnection) {
  TestServerOptions options;
  options.connection_contexts = 1;
  options.ws_send_limit = Clock::duration::zero();
  SessionServer s(nullptr, options);
  WsClient client(s.port());
  ASSERT_TRUE(client.connected());
  struct Send {
    const char* name;
    std::function<bool()> arrived;  // makes the session send it, if need be, and sees it arrive
  };
  const Send sends[] = {
      {"init", [&] { return client.next_of_type("init").has_value(); }},
      {"pong",
       [&] { return client.send_json({{"type", "ping"}, {"time", 2}}) && client.next_of_type("pong").has_value(); }},
      {"display change",
       [&] {
         s.state().monitor_tx->send(3);
         return client.next_of_type("monitor_changed").has_value();
       }},
      {"keep-alive ping", [&] { return client.wait_for_pings(1); }},
  };
  for (const Send& send : sends) {
    SCOPED_TRACE(send.name);
    ASSERT_TRUE(send.arrived());
    ASSERT_NO_FATAL_FAILURE(round_trip(client, 7));
  }
  EXPECT_FALSE(client.is_closed());
  EXPECT_EQ(s.connections(), 1u);
}

// ---- endpoint over real sockets ------------------------------------------------------

TEST(WsEndpoint, OriginsOverRealSockets) {
  SessionServer s;
  const std::string port = std::to_string(s.port());
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    int status;  // 101 for admitted
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 101, ""},
      {"http://127.0.0.1:" + port, "", 101, ""},
      {"http://192.168.1.20:" + port, "192.168.1.20:" + port, 101, ""},
      {"null", "", 403, "Cross-Site WebSocket Hijacking Blocked"},
      {"http://10.1.2.3:" + port, "192.168.1.20:" + port, 403, "Forbidden Origin"},
      {"http://127.0.0.1", "", 403, "Forbidden Origin"},
  };
  const std::uint64_t before = next_connection_id();
  std::uint64_t admitted = 0;
  for (const auto& c : cases) {
    WsClientOptions options;
    options.origin = c.origin;
    options.host = c.host;
    WsClient client(s.port(), options);
    if (c.status == 101) {
      ++admitted;
      EXPECT_TRUE(client.connected()) << c.origin.value_or("(none)");
      EXPECT_TRUE(client.next_of_type("init")) << c.origin.value_or("(none)");
    } else {
      EXPECT_FALSE(client.connected());
      EXPECT_EQ(client.rejection_status(), c.status) << *c.origin;
      EXPECT_EQ(client.rejection_body(), c.body) << *c.origin;
    }
  }
  EXPECT_EQ(next_connection_id(), before + admitted + 1);
  ASSERT_TRUE(wait_until([&] { return s.settled(); }));
}

TEST(WsEndpoint, PlainGetIsRejectedWithoutTakingAnId) {
  SessionServer s;
  const std::uint64_t before = next_connection_id();
  auto result = http_request(s.port(), "GET", "/ws");
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(next_connection_id(), before + 1);
  EXPECT_EQ(s.connections(), 0u);
}

// ---- many sessions ---------------------------------------------------------------------

TEST(WsSession, ManyClientsEndingInEveryWayLeaveNothingBehind) {
  SessionServer s(nullptr, 4);
  constexpr int kClients = 50;
  std::atomic<int> connected{0};
  std::mutex kept_mutex;
  std::vector<std::unique_ptr<WsClient>> kept;  // the silent ones, kept open until the server ends them
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 17u);
      WsClientOptions options;
      const int ending = i % 4;  // 0 close, 1 drop, 2 silent until timed out, 3 drop mid-stroke at once
      options.read = ending != 2;
      auto owned = std::make_unique<WsClient>(s.port(), options);
      WsClient& client = *owned;
      if (!client.connected()) return;
      ++connected;
      if (ending == 3) {
        client.send_pointer(PointerAction::Down, 0.5f, 0.5f);
        client.drop();
        return;
      }
      if (rng() % 2) client.send_json({{"type", "client_info"}, {"info", {{"host", "h" + std::to_string(i)}}}});
      const int frames = static_cast<int>(rng() % 40);
      for (int f = 0; f < frames; ++f) {
        const auto action = f == 0 ? PointerAction::Down
                                   : static_cast<PointerAction>(1 + rng() % 5);
        client.send_pointer(action, static_cast<float>(rng() % 100) / 100.0f, 0.5f);
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      }
      if (ending == 0) client.close();
      if (ending == 1) client.drop();
      if (ending == 2) {
        // Leaves the pen wherever it was; the server ends it within 7.5 s.
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::move(owned));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(connected.load(), kClients);
  // The silent ones time out between 5 and 7.5 s after their last frame.
  ASSERT_TRUE(wait_until([&] { return s.settled(); }, 30000ms))
      << "connections " << s.connections() << ", owner " << s.pen_owner() << ", registered " << s.registered();
  kept.clear();
  auto events = s.injector->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().action, PointerAction::Leave) << "the last session to end leaves";
}

}  // namespace
}  // namespace zorvik::testing
