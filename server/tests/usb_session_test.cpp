// The USB client session on a real loopback TCP connection, with the test
// playing the companion app on the other end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "usb_test_support.hpp"
#include "zorvik/server/connection_id.hpp"
#include "zorvik/server/usb_session.hpp"

namespace zorvik::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using usbtest::Peer;
using usbtest::read_app_frame;
using usbtest::read_app_message;

// One session served by the server's runtime, the app's end in `app`.
struct UsbSessionRun {
  UsbServer& s;
  Peer app;
  std::optional<CancelSender> cancel;
  std::uint64_t id = 0;
  std::future<void> done;

  // `socket_buffer`: when set, the send and receive buffers of the server's end.
  explicit UsbSessionRun(UsbServer& server, int socket_buffer = 0, UsbSessionLimits limits = {}) : s(server) {
    usbtest::Listener listener;
    const int fd = test::cloexec_socket();
    if (socket_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    app = listener.accept();
    auto strand = asio::make_strand(s.server.io_context());
    UsbmuxStream tunnel{std::make_shared<UsbmuxSocket>(strand, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), fd),
                        false};
    auto [tx, rx] = make_cancel_signal();
    cancel.emplace(std::move(tx));
    id = next_connection_id();
    auto finished = std::make_shared<std::promise<void>>();
    done = finished->get_future();
    asio::co_spawn(strand, run_usb_session(tunnel, s.state(), id, rx, limits),
                   [finished](std::exception_ptr) { finished->set_value(); });
  }

  bool ended(std::chrono::milliseconds limit = 30000ms) { return done.wait_for(limit) == std::future_status::ready; }
  bool send(const std::string& bytes) { return app.send(bytes); }
  bool send_json(const json& message) { return app.send(json_frame(message)); }

  // A ping answered: everything sent before it has been handled.
  bool round_trip(std::uint64_t time = 7) {
    if (!send_json({{"type", "ping"}, {"time", time}})) return false;
    auto pong = read_app_message(app, "pong");
    return pong && (*pong)["time"] == time;
  }
};

std::string ended_line(std::uint64_t id, std::size_t remaining) {
  return "info zorvik_server::server: USBMux session ended for client " + std::to_string(id) +
         " (remaining clients: " + std::to_string(remaining) + ")";
}

// Small buffers on both ends of the tunnel: the writer blocks after a few
// dozen pongs, and few unread frames wait behind the stall.
constexpr int kSmallSocketBuffer = 4096;

void shrink_app_buffers(UsbSessionRun& run) {
  ::setsockopt(run.app.fd(), SOL_SOCKET, SO_RCVBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
  ::setsockopt(run.app.fd(), SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
}

// Plays an app that puts the pen down and then sends downs and pings without
// ever reading, until the session has taken nothing for 1.5 s: it then waits
// for room in its outgoing queue, behind a writer the app does not read.
// False when the session kept reading for 30 s.
bool stall_the_session(UsbSessionRun& run) {
  const int fd = run.app.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Sends without blocking; false once the session has taken nothing for 1.5 s.
  const auto send_or_stall = [&](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = test::send_quietly(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1500) <= 0) return false;
    }
    return true;
  };
  const std::string ping = usbtest::tunnel_frame(2, R"({"type":"ping","time":1,"client_perf":123456.789})");
  const auto started = Clock::now();
  bool stalled = false;
  for (int i = 0; !stalled && Clock::now() - started < 30s; ++i) {
    const float x = 0.2f + 0.0001f * static_cast<float>(i % 1000);
    // Downs: a pen lifted by a pause in the flood is claimed again.
    stalled = !send_or_stall(usbtest::tunnel_frame(1, pointer_payload(1, x, 0.2f))) || !send_or_stall(ping);
  }
  ::fcntl(fd, F_SETFL, flags);
  return stalled;
}

TEST(UsbSession, RegistersBeforeInitAndInitComesFirst) {
  UsbServer s;
  s.injector->set_active_display(1);
  UsbSessionRun run(s);
  auto events = s.ui_events_until(is<UiEvent::ClientConnected>);
  ASSERT_TRUE(has_event<UiEvent::ClientConnected>(events, [](const UiEvent::ClientConnected& c) {
    return c.device == "iPad" && c.label == kUsbLabel && c.is_usb;
  }));
  auto first = read_app_frame(run.app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 2);
  const json init = json::parse(first->payload);
  EXPECT_EQ(init["type"], "init");
  EXPECT_EQ(init["active_monitor"], 1);
  EXPECT_EQ(init["monitors"].size(), 2u);
  EXPECT_EQ(init["server_port"], s.state().port);
  auto entry = s.client(run.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->label, "\xE2\x9A\xA1 Direct USB Cable");
  EXPECT_EQ(s.connections(), 1u);
}

TEST(UsbSession, ClientInfoNamesTheDeviceButNeverChangesLabelOrUsbFlag) {
  LogLines log;
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  struct Case {
    json info;
    std::string device;
  };
  const std::vector<Case> cases = {
      {{{"device", "iPad Pro"}, {"is_usb", false}, {"host", "192.168.1.20:8765"}}, "iPad Pro"},
      {json::object(), "iPad"},
      {"not an object", "iPad"},
      {{{"device", ""}}, ""},
  };
  for (const auto& c : cases) {
    const std::string line = "info zorvik_server::server: [\xE2\x9A\xA1] Direct USB Client connected: " + c.device;
    const std::size_t before = log.count(line);
    ASSERT_TRUE(run.send_json({{"type", "client_info"}, {"info", c.info}}));
    ASSERT_TRUE(run.round_trip());
    auto entry = s.client(run.id);
    ASSERT_TRUE(entry) << c.info.dump();
    EXPECT_EQ(entry->device, c.device) << c.info.dump();
    EXPECT_EQ(entry->label, kUsbLabel) << c.info.dump();
    EXPECT_TRUE(entry->is_usb) << c.info.dump();
    EXPECT_EQ(log.count(line), before + 1) << log.all();
  }
}

TEST(UsbSession, PingsGetPongsWithFigures) {
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  ASSERT_TRUE(run.send_json({{"type", "ping"}, {"time", 123}, {"rtt", 12.5}, {"client_perf", 4.5}}));
  auto pong = read_app_message(run.app, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["time"], 123);
  EXPECT_EQ((*pong)["client_perf"], 4.5);
  EXPECT_EQ((*pong)["rtt_ms"], 12.5);
  for (const char* key : {"jitter_ms", "packet_rate_hz", "inject_us"}) EXPECT_TRUE(pong->contains(key)) << key;
}

TEST(UsbSession, DisplayChangesAreRelayedFromAnySource) {
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  // The writer relays what is announced after it subscribed; a pong through
  // it shows it is there.
  ASSERT_TRUE(run.round_trip());
  s.state().monitor_tx->send(1);  // as the HTTP API or a WebSocket client would
  auto changed = read_app_message(run.app, "monitor_changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["active_monitor"], 1);

  ASSERT_TRUE(run.send_json({{"type", "select_monitor"}, {"id", 0}}));
  changed = read_app_message(run.app, "monitor_changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["active_monitor"], 0);
  EXPECT_EQ(s.injector->active_display(), 0);
  auto events = s.ui_events_until(is<UiEvent::MonitorSelected>);
  EXPECT_TRUE(has_event<UiEvent::MonitorSelected>(events, [](auto& m) { return m.index == 0; }));
}

TEST(UsbSession, HotkeysAndLoggingSwitch) {
  LogLines log;
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  ASSERT_TRUE(run.send_json({{"type", "hotkey"}, {"key", "undo"}}));
  ASSERT_TRUE(run.send_json({{"type", "set_extended_logging"}, {"enabled", true}}));
  ASSERT_TRUE(run.round_trip());
  EXPECT_EQ(s.injector->hotkeys(), std::vector<std::string>{"undo"});
  EXPECT_EQ(log.count("info zorvik_server::server: USB Client set extended logging: true"), 1u) << log.all();
}

TEST(UsbSession, UnknownOrBrokenFramesAreDroppedAndTheSessionStays) {
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(3, pointer_payload(1, 0.5f, 0.5f))));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(1, std::string(10, '\x01'))));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(2, "not json")));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(2, "{\"type\":\"ping\",\"time\":1} x")));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(2, std::string("\xff\xfe", 2))));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(2, "")));
  // A JSON pointer message is left to binary frames on this transport.
  ASSERT_TRUE(run.send_json({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}}));
  ASSERT_TRUE(run.round_trip(99));  // the first reply is the pong: nothing else was answered
  EXPECT_TRUE(s.injector->events().empty());
  EXPECT_FALSE(run.ended(0ms));
}

TEST(UsbSession, ReadErrorsEndTheSession) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_app;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad magic", std::string("\x58\x02\x00\x00", 4), false, "Invalid frame magic"},
      {"oversized length", std::string("\x57\x02\x01\x40", 4), false, "Frame payload 16385 exceeds max limit 16384"},
      {"app closes", "", true, "early eof"},
      {"app closes mid-frame", std::string("\x57\x01\x18\x00\x01\x00", 6), true, "early eof"},
  };
  for (const auto& c : cases) {
    LogLines log;
    UsbServer s;
    UsbSessionRun run(s);
    ASSERT_TRUE(read_app_message(run.app, "init")) << c.name;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(run.send(c.bytes)) << c.name;
    }
    if (c.close_app) run.app.close();
    ASSERT_TRUE(run.ended()) << c.name;
    EXPECT_EQ(log.count("debug zorvik_server::server: USBMux recv error: " + c.error), 1u) << c.name << "\n" << log.all();
    EXPECT_EQ(log.count(ended_line(run.id, 0)), 1u) << c.name << "\n" << log.all();
    EXPECT_EQ(s.connections(), 0u) << c.name;
    EXPECT_EQ(s.registered(), 0u) << c.name;
    if (!c.close_app) {
      EXPECT_TRUE(run.app.closed_by_peer()) << c.name;
    }
  }
}

TEST(UsbSession, DetachEndsTheSessionAndLiftsAHeldPen) {
  // The watchdog lets the pen rest for minutes here: only the detach's end
  // steps can lift it within the test, however slowly the machine runs.
  LogLines log;
  UsbServer s;
  UsbSessionRun run(s, 0, UsbSessionLimits{.watchdog_idle = 10min});
  ASSERT_TRUE(read_app_message(run.app, "init"));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(1, pointer_payload(1, 0.25f, 0.75f))));
  ASSERT_TRUE(s.injector->wait_for_events(1, 30000ms));
  // The down claimed the pen for this session, and it stays claimed.
  EXPECT_EQ(s.pen_owner(), run.id);
  // Past the program's 90 ms, with watchdog ticks served meanwhile.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(run.round_trip());
  EXPECT_EQ(s.pen_owner(), run.id);
  ASSERT_EQ(s.injector->events().size(), 1u);
  const auto detached_at = Clock::now();
  run.cancel.reset();  // the watcher forgot the device
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(log.count("info zorvik_server::server: USBMux session cancelled by Detach for client " +
                      std::to_string(run.id)),
            1u)
      << log.all();
  // Up from the end steps, at the stroke's position, and then leave: it
  // was the only session.
  const auto events = s.injector->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].action, PointerAction::Down);
  EXPECT_EQ(events[1].action, PointerAction::Up);
  EXPECT_EQ(events[1].x, events[0].x);
  EXPECT_GE(events[1].at, detached_at);
  EXPECT_EQ(events[2].action, PointerAction::Leave);
  EXPECT_EQ(s.pen_owner(), 0u);
  EXPECT_TRUE(run.app.closed_by_peer());
}

TEST(UsbSession, FrameSplitAcrossWatchdogTicksIsHandledWhole) {
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  const std::string frame = usbtest::tunnel_frame(1, pointer_payload(2, 0.5f, 0.5f));
  ASSERT_TRUE(run.send(frame.substr(0, 10)));
  std::this_thread::sleep_for(50ms);  // at least one watchdog tick in between
  ASSERT_TRUE(run.send(frame.substr(10)));
  ASSERT_TRUE(s.injector->wait_for_events(1, 30000ms));
  EXPECT_EQ(s.injector->events()[0].action, PointerAction::Move);
  ASSERT_TRUE(run.round_trip());
  EXPECT_FALSE(run.ended(0ms));
}

TEST(UsbSession, WatchdogLiftsAPenThatStopsMoving) {
  UsbServer s;
  UsbSessionRun run(s);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  // The session notes the down after it was sent and before it is injected:
  // the 90 ms count from a point between the two.
  const auto sent = Clock::now();
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(1, pointer_payload(1, 0.3f, 0.4f))));
  ASSERT_TRUE(s.injector->wait_for_events(2, 30000ms));
  const auto events = s.injector->events();
  EXPECT_EQ(events[0].action, PointerAction::Down);
  EXPECT_EQ(events[1].action, PointerAction::Up);
  EXPECT_EQ(events[1].x, events[0].x);
  EXPECT_GE(events[1].at - sent, 90ms);  // never before the idle limit
  EXPECT_EQ(s.pen_owner(), 0u);
  EXPECT_FALSE(run.ended(0ms));
}

// The app keeps putting the pen down while asking for pongs it never reads,
// until the session waits for room in its outgoing queue: the pen is still
// lifted a watchdog period after its last down. The session's limits are a
// minute here, so only the watchdog can lift the pen within the test.
TEST(UsbSession, AFullOutgoingQueueDoesNotHoldThePenDown) {
  UsbServer s;
  UsbSessionRun run(s, kSmallSocketBuffer, UsbSessionLimits{60s, 60s});
  shrink_app_buffers(run);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(1, pointer_payload(1, 0.2f, 0.2f))));
  ASSERT_TRUE(stall_the_session(run)) << "the session kept reading";
  ASSERT_TRUE(wait_until([&] { return s.pen_owner() == 0; })) << "the pen was never lifted";
  ASSERT_TRUE(s.injector->wait_for_events(1, 30000ms));
  // The watchdog injects its up just after it frees the pen.
  ASSERT_TRUE(wait_until([&] { return s.injector->events().back().action == PointerAction::Up; }));
  const auto events = s.injector->events();
  ASSERT_GE(events.size(), 3u);
  const auto& up = events.back();
  const auto& last_down = events[events.size() - 2];
  EXPECT_EQ(last_down.action, PointerAction::Down);
  // The session noted the last down after it had injected the event before
  // it: the 90 ms count from a point after that one.
  EXPECT_GE(up.at - events[events.size() - 3].at, 90ms);
  // The up did not wait for room: that would have taken the session's minute.
  EXPECT_LT(up.at - last_down.at, 10s) << "the up waited for room in the queue";
  EXPECT_FALSE(run.ended(0ms));
}

// A session waiting for room in its queue still ends on each of its ends:
// the device's detach, the inactivity deadline, and the writer's send limit.
// Each time the end steps run in full and the shared state is as before.
struct StalledEnd {
  std::string name;
  UsbSessionLimits limits;
  bool cancel;                      // the watcher forgets the device once the session is stuck
  std::string line;                 // logged before the end steps
  std::chrono::milliseconds not_before;  // after the first frame the app sent
};

void expect_a_stalled_session_to_end(const StalledEnd& c) {
  SCOPED_TRACE(c.name);
  LogLines log;
  UsbServer s;
  const std::size_t connections_before = s.connections();
  const std::size_t registered_before = s.registered();
  UsbSessionRun run(s, kSmallSocketBuffer, c.limits);
  shrink_app_buffers(run);
  ASSERT_TRUE(read_app_message(run.app, "init"));
  const auto first_frame_sent = Clock::now();
  ASSERT_TRUE(run.send(usbtest::tunnel_frame(1, pointer_payload(1, 0.2f, 0.2f))));
  ASSERT_TRUE(stall_the_session(run)) << "the session kept reading";
  // The watchdog serves the held pen while the session waits.
  ASSERT_TRUE(wait_until([&] { return s.pen_owner() == 0; }));
  const auto stalled_at = Clock::now();

  if (c.cancel) run.cancel.reset();
  ASSERT_TRUE(run.ended(30s)) << "the stalled session never ended\n" << log.all();
  const auto ended_at = Clock::now();
  EXPECT_GE(ended_at - first_frame_sent, c.not_before);
  EXPECT_LT(ended_at - stalled_at, c.not_before + 15s);

  const auto lines = log.lines();
  const auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto reason =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); });
  ASSERT_NE(reason, lines.end()) << log.all();
  EXPECT_LT(reason - lines.begin(), at(ended_line(run.id, 0))) << log.all();
  EXPECT_EQ(log.count(ended_line(run.id, 0)), 1u) << log.all();

  // The end steps: the pen was free already, so only the leave of the last session.
  const auto events = s.injector->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].action, PointerAction::Up);
  EXPECT_EQ(events.back().action, PointerAction::Leave);
  EXPECT_EQ(s.connections(), connections_before);
  EXPECT_EQ(s.registered(), registered_before);
  EXPECT_FALSE(s.client(run.id));
  EXPECT_TRUE(run.app.closed_by_peer());
}

TEST(UsbSession, ASessionWaitingForRoomEndsOnDetach) {
  const std::string id_line = "info zorvik_server::server: USBMux session cancelled by Detach for client ";
  expect_a_stalled_session_to_end({"detach", UsbSessionLimits{60s, 60s}, true, id_line, 0ms});
}

TEST(UsbSession, ASessionWaitingForRoomEndsAtTheInactivityDeadline) {
  // The deadline shortened through the session's limits; 60 s in the program.
  // The line states the limit the session had.
  const std::string line = "warning zorvik_server::server: USBMux session timed out (>4s inactivity) for client ";
  expect_a_stalled_session_to_end({"inactivity", UsbSessionLimits{4s, 60s}, false, line, 4000ms});
}

TEST(UsbSession, AWriterTheAppDoesNotReadEndsTheSessionAtTheSendLimit) {
  // The program's own limits: 5 s without the app taking the frame being written.
  expect_a_stalled_session_to_end(
      {"send limit", UsbSessionLimits{}, false, "debug zorvik_server::server: USBMux send timed out (>5s) for client ",
       5000ms});
}

// With a send limit of 0, every write of the writer completes exactly at its
// limit: the write to a reading app completes at once and its completion is
// queued; the thread then finds the limit's timer expired the next time it
// looks at its timers, and queues its handler behind that completion. The
// write counts as done in its completion, so that handler leaves the tunnel
// alone. The server's io_context has one thread here, so the order is the
// thread's and not a race between threads. Each kind of write in turn,
// every one followed by a pong that shows the session still served.
TEST(UsbSession, WritesCompletingAtTheirLimitKeepTheSession) {
  UsbServer s(1);
  UsbSessionRun run(s, 0, UsbSessionLimits{60s, 0s});
  ASSERT_TRUE(read_app_message(run.app, "init"));
  struct Write {
    const char* name;
    std::function<bool()> arrived;  // makes the writer write it and sees it arrive
  };
  const Write writes[] = {
      {"pong", [&] { return run.round_trip(2); }},
      {"display change",
       [&] {
         s.state().monitor_tx->send(3);
         return read_app_message(run.app, "monitor_changed").has_value();
       }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    ASSERT_TRUE(write.arrived());
    ASSERT_TRUE(run.round_trip(7));
  }
  EXPECT_FALSE(run.ended(0ms));
}

// Damaged streams from the app, in a bounded run: each session handles what
// it can, ends on what it cannot, and leaves the shared state as it found it.
TEST(UsbSession, RandomStreamsNeverCorruptTheSharedState) {
  UsbServer s;
  std::mt19937 rng(1213);
  const std::vector<std::string> pieces = {
      usbtest::tunnel_frame(1, pointer_payload(1, 0.5f, 0.5f)), usbtest::tunnel_frame(1, pointer_payload(2, 0.6f, 0.5f)),
      usbtest::tunnel_frame(2, R"({"type":"ping","time":5})"), usbtest::tunnel_frame(2, R"({"type":"select_monitor","id":9})"),
      std::string("\x57\x02\xff\xff", 4), std::string("\x57", 1), std::string("\x57\x09\x03\x00", 4)};
  for (int round = 0; round < 20; ++round) {
    UsbSessionRun run(s);
    std::string stream;
    for (int n = 1 + rng() % 12; n > 0; --n) {
      if (rng() % 3 == 0) {
        for (int k = rng() % 8; k > 0; --k) stream.push_back(static_cast<char>(rng()));
      } else {
        stream += pieces[rng() % pieces.size()];
      }
    }
    run.send(stream);
    run.app.close();
    ASSERT_TRUE(run.ended()) << round;
  }
  EXPECT_EQ(s.connections(), 0u);
  EXPECT_EQ(s.registered(), 0u);
  EXPECT_EQ(s.pen_owner(), 0u);
}

}  // namespace
}  // namespace zorvik::testing
