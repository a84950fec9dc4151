// The built program serving a USB client end to end: a usbmuxd written in
// Python for the tests, and the test playing the companion app behind it.
#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_support.hpp"
#include "support/fake_usbmuxd.hpp"
#include "support/hostile_property_lists.hpp"
#include "ws_client.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using usbtest::FakeUsbmuxd;
using usbtest::read_app_frame;
using usbtest::read_app_message;

constexpr int kLeftMouseDown = 1;
constexpr int kLeftMouseUp = 2;
constexpr std::uint32_t kDeviceId = 3;

std::string pointer_frame(PointerAction action, float x, float y) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.button = action == PointerAction::Up ? 0 : 1;
  frame.x = x;
  frame.y = y;
  frame.pressure = action == PointerAction::Up ? 0.0f : 0.6f;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::vector<json> posted_events(const fs::path& path) {
  std::vector<json> events;
  std::istringstream lines(test::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto event = json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.contains("type")) events.push_back(std::move(event));
  }
  return events;
}

std::size_t count_of(const fs::path& path, int type) {
  std::size_t n = 0;
  for (const auto& e : posted_events(path)) n += e["type"] == type;
  return n;
}

// Key presses posted (the stand-in logs keys without a "type").
std::size_t key_presses(const fs::path& path) {
  std::size_t n = 0;
  std::istringstream lines(test::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto event = json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.contains("key") && event.value("down", false)) ++n;
  }
  return n;
}

// A hotkey a client sends after its pointer frames: once its key is posted,
// its session has handled everything the client sent before it.
constexpr const char* kMarkerHotkey = R"({"type":"hotkey","key":"esc"})";

std::vector<double> downs_x(const fs::path& path) {
  std::vector<double> xs;
  for (const auto& e : posted_events(path)) {
    if (e["type"] == kLeftMouseDown) xs.push_back(e["x"].get<double>());
  }
  return xs;
}

// Moves the pen every 10 ms while it lives, so that its connection keeps it.
class Drawer {
 public:
  Drawer(std::function<bool(const std::string&)> send, float x) : thread_([this, send, x] {
      float y = 0.3f;
      while (running_) {
        y = y < 0.7f ? y + 0.002f : 0.3f;
        if (!send(pointer_frame(PointerAction::Move, x, y))) break;
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  ~Drawer() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class UsbProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path event_log() const { return dir_.path() / "events.jsonl"; }
  fs::path benchmark_csv() const { return home() / ".local" / "share" / "zorvik" / "logs" / "latency_benchmark.csv"; }

  // The program, headless on a free port; `usbmuxd_port` 0 leaves the
  // endpoint at its default.
  std::unique_ptr<test::Child> start(std::uint16_t usbmuxd_port) {
    std::map<std::string, std::optional<std::string>> env{{"HOME", home().string()},
                                                          {"XDG_DATA_HOME", std::nullopt},
                                                          {"NO_COLOR", "1"},
                                                          {"ZORVIK_LOG", std::nullopt},
                                                          {"ZORVIK_DNSSD", "off"},
                                                          {"ZORVIK_CG_EVENT_LOG", event_log().string()},
                                                          {"ZORVIK_TEST_USBMUXD_PORT", std::nullopt}};
    if (usbmuxd_port) env["ZORVIK_TEST_USBMUXD_PORT"] = std::to_string(usbmuxd_port);
    auto child = std::make_unique<test::Child>(std::vector<std::string>{"--headless", "--port", "0"}, env, dir_.path());
    EXPECT_TRUE(child->wait_for_output("Running in headless mode.")) << child->err();
    std::smatch match;
    const std::string out = child->out();
    if (std::regex_search(out, match, std::regex(R"(listening on http://0\.0\.0\.0:(\d+)\n)"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    return child;
  }

  // The program, with the daemon listing device kDeviceId, whose app listens
  // on `app_port`.
  std::unique_ptr<test::Child> start_with_device(FakeUsbmuxd& daemon, const usbtest::Listener& app_port) {
    EXPECT_TRUE(daemon.command({{"cmd", "devices"},
                                {"list", json::array({{{"DeviceID", kDeviceId},
                                                       {"Properties", {{"ConnectionType", "USB"}}}}})}}));
    EXPECT_TRUE(daemon.command({{"cmd", "app"}, {"id", kDeviceId}, {"port", app_port.port()}}));
    return start(daemon.port());
  }

  // An answer a loaded machine delivered after the client's 500 ms is
  // accepted as long as the program stopped in order: stopping is not what
  // these tests are about.
  void stop(test::Child& child) {
    const auto outcome = test::stop_with_shutdown_client(child, port_, {{"HOME", home().string()}}, dir_.path(),
                                                         [&] { return child.out(); });
    EXPECT_TRUE(test::stopped(outcome, port_, true)) << child.err();
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
};

TEST_F(UsbProgram, ServesAUsbClientUnderTheSameRulesAsWebSocketClients) {
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  usbtest::Listener app_port;
  auto program = start_with_device(daemon, app_port);
  ASSERT_NE(port_, 0);

  usbtest::Peer app = app_port.accept(30s);
  ASSERT_TRUE(app.valid()) << program->out();
  auto first = read_app_frame(app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 2);
  EXPECT_EQ(json::parse(first->payload)["type"], "init");
  EXPECT_NE(program->out().find("[⚡] Established Direct USB Tunnel to iPad (DeviceID: 3) on port 8766!"),
            std::string::npos);

  auto send_usb = [&](const std::string& payload) { return app.send(usbtest::tunnel_frame(1, payload)); };
  ASSERT_TRUE(app.send(usbtest::tunnel_frame(2, json({{"type", "client_info"}, {"info", {{"device", "iPad Pro"}}}}).dump())));
  ASSERT_TRUE(app.send(usbtest::tunnel_frame(2, R"({"type":"ping","time":42})")));
  auto pong = read_app_message(app, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["time"], 42);
  EXPECT_TRUE(program->wait_for_output("[⚡] Direct USB Client connected: iPad Pro"));

  // The USB client takes the pen; the WebSocket client's down is dropped.
  // (It connects after the USB down, so that the window, and with it the
  // benchmark row of that down, still shows the USB client.)
  ASSERT_TRUE(send_usb(pointer_frame(PointerAction::Down, 0.1f, 0.5f)));
  ASSERT_TRUE(test::wait_until([&] { return downs_x(event_log()).size() == 1; }, 30s)) << program->out();
  const double usb_x = downs_x(event_log())[0];
  Drawer usb_drawing(send_usb, 0.1f);
  test::WsClient ws(port_);
  ASSERT_TRUE(ws.is_open());
  {
    const std::size_t keys_before = key_presses(event_log());
    ASSERT_TRUE(ws.send_binary(pointer_frame(PointerAction::Down, 0.9f, 0.5f)));
    ASSERT_TRUE(ws.send_text(kMarkerHotkey));
    ASSERT_TRUE(test::wait_until([&] { return key_presses(event_log()) > keys_before; }, 30s));
    // Unless a stall of the loaded machine let the watchdog lift the pen
    // meanwhile (an up was posted), the WebSocket client's down was dropped.
    if (count_of(event_log(), kLeftMouseUp) == 0) {
      EXPECT_EQ(downs_x(event_log()).size(), 1u);
    }
  }
  usb_drawing.stop();
  ASSERT_TRUE(send_usb(pointer_frame(PointerAction::Up, 0.1f, 0.5f)));
  ASSERT_TRUE(test::wait_until([&] { return posted_events(event_log()).back()["type"] == kLeftMouseUp; }, 30s));

  // Released: the WebSocket client's down claims it, and now the USB client's is dropped.
  const std::size_t downs_before = downs_x(event_log()).size();
  ASSERT_TRUE(ws.send_binary(pointer_frame(PointerAction::Down, 0.9f, 0.5f)));
  ASSERT_TRUE(test::wait_until([&] { return downs_x(event_log()).size() == downs_before + 1; }, 30s));
  EXPECT_GT(downs_x(event_log()).back(), usb_x);
  {
    const std::size_t ups_before = count_of(event_log(), kLeftMouseUp);
    Drawer ws_drawing([&](const std::string& frame) { return ws.send_binary(frame); }, 0.9f);
    const std::size_t keys_before = key_presses(event_log());
    ASSERT_TRUE(send_usb(pointer_frame(PointerAction::Down, 0.1f, 0.5f)));
    ASSERT_TRUE(app.send(usbtest::tunnel_frame(2, kMarkerHotkey)));
    ASSERT_TRUE(test::wait_until([&] { return key_presses(event_log()) > keys_before; }, 30s));
    if (count_of(event_log(), kLeftMouseUp) == ups_before) {
      EXPECT_EQ(downs_x(event_log()).size(), downs_before + 1);
    }
  }
  ASSERT_TRUE(ws.send_binary(pointer_frame(PointerAction::Up, 0.9f, 0.5f)));

  // Whatever the timing: a button never went down while it was already down.
  bool down = false;
  for (const auto& e : posted_events(event_log())) {
    if (e["type"] == kLeftMouseDown) {
      EXPECT_FALSE(down) << "a second client drew while the pen was held";
      down = true;
    } else if (e["type"] == kLeftMouseUp) {
      down = false;
    }
  }

  // A display chosen by the WebSocket client reaches the app.
  ASSERT_TRUE(ws.send_text(R"({"type":"select_monitor","id":1})"));
  auto changed = read_app_message(app, "monitor_changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["active_monitor"], 1);

  // The app goes away: the session ends and the loop waits for it to come back.
  app.close();
  EXPECT_TRUE(program->wait_for_output("USBMux recv error: early eof"));
  EXPECT_TRUE(program->wait_for_output("[i] Direct USB Tunnel to iPad (DeviceID: 3) ended."));
  stop(*program);

  // The rows of its strokes name it as the USB client it registered as.
  const std::string csv = test::read_file(benchmark_csv());
  EXPECT_NE(csv.find(",127.0.0.1 (USB),iPad Pro,"), std::string::npos) << csv;
}

// The app that sends nothing is let go 60 s after its last frame: the wait
// is the design's own limit, so this test takes a minute.
TEST_F(UsbProgram, EndsASilentAppAfterSixtySeconds) {
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  usbtest::Listener app_port;
  auto program = start_with_device(daemon, app_port);
  usbtest::Peer app = app_port.accept(30s);
  ASSERT_TRUE(app.valid()) << program->out();
  ASSERT_TRUE(read_app_message(app, "init"));
  ASSERT_TRUE(app.send(usbtest::tunnel_frame(2, R"({"type":"ping","time":1})")));
  const auto last_frame_sent = usbtest::Clock::now();
  ASSERT_TRUE(read_app_message(app, "pong"));

  ASSERT_TRUE(app.closed_by_peer(75s));
  const auto ended_after = usbtest::Clock::now() - last_frame_sent;
  EXPECT_GE(ended_after, 60s);
  EXPECT_LT(ended_after, 70s);
  EXPECT_TRUE(program->wait_for_output("WARN zorvik_server::server: USBMux session timed out (>60s inactivity) for client"))
      << program->out();
  stop(*program);
}

// Asks again and again while it runs, with a pause between, and times each
// ask: one that fails, or is answered only after `limit`, is counted as lost.
class Prober {
 public:
  using Ask = std::function<bool(std::chrono::milliseconds limit)>;
  Prober(Ask ask, std::chrono::milliseconds limit, std::chrono::milliseconds pause)
      : thread_([this, ask = std::move(ask), limit, pause] {
          while (running_) {
            const auto sent = usbtest::Clock::now();
            const bool answered = ask(limit);
            const auto waited = usbtest::Clock::now() - sent;
            {
              std::lock_guard lock(mutex_);
              longest_ = std::max(longest_, waited);
              if (answered && waited < limit) {
                waits_.push_back(waited);
              } else {
                ++lost_;
              }
            }
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Prober() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waits_.size());
  }
  int lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  double longest_ms() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }
  // The wait that `fraction` of the answered asks took at most.
  double percentile_ms(double fraction) {
    std::lock_guard lock(mutex_);
    if (waits_.empty()) return 0;
    auto sorted = waits_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return std::chrono::duration<double, std::milli>(sorted[std::max<std::size_t>(rank, 1) - 1]).count();
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<usbtest::Clock::duration> waits_;
  int lost_ = 0;
  usbtest::Clock::duration longest_{};
  std::thread thread_;
};

// GET /api/discovery on a connection of its own.
bool discovery_on_new_connection(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto reply = test::request_reply(
      port, "GET /api/discovery HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
  return reply && reply->starts_with("HTTP/1.1 200");
}

// One kept-alive HTTP/1.1 connection; each answer is read whole, by its
// Content-Length.
class KeptAliveHttp {
 public:
  explicit KeptAliveHttp(std::uint16_t port) : fd_(test::connect_loopback(port)) {
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~KeptAliveHttp() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAliveHttp(const KeptAliveHttp&) = delete;
  KeptAliveHttp& operator=(const KeptAliveHttp&) = delete;

  // True when a 200 answer came whole within the limit.
  bool get(const std::string& target, std::chrono::milliseconds limit) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || test::send_quietly(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string reply;
    const auto deadline = usbtest::Clock::now() + limit;
    for (;;) {
      const auto head_end = reply.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = reply.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto field = head.find("\r\ncontent-length:");
        if (field == std::string::npos) return false;
        const std::size_t length = std::stoul(head.substr(field + 17));
        if (reply.size() >= head_end + 4 + length) return reply.starts_with("HTTP/1.1 200") && reply.size() == head_end + 4 + length;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - usbtest::Clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// A hostile daemon: every property list of hostile_property_lists() at full
// size, each as a Listen event (on a Listen connection of its own, closed
// after it) and as a ListDevices reply. The program lives on, HTTP answers
// throughout, neither the decoy device 555 nor the hidden device 999 (behind
// a binary list that two readers see differently) is ever connected, and
// the watcher still follows a well-formed event afterwards.
TEST_F(UsbProgram, OutlastsHostilePropertyListsFromTheDaemon) {
  constexpr std::uint32_t kDecoy = 555;
  constexpr std::uint32_t kHidden = usbtest::kHiddenDevice;
  constexpr std::uint32_t kAfterwards = 7;
  const std::vector<usbtest::HostileList> rows = usbtest::hostile_property_lists();
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  // Each Listen connection starts with a ListDevices request, and the
  // periodic rescans ask too: each takes the next of these.
  for (const auto& row : rows) {
    ASSERT_TRUE(daemon.command({{"cmd", "raw_reply"},
                                {"for", "ListDevices"},
                                {"hex", usbtest::usbmux_packet_hex(row.bytes)},
                                {"then", "close"}}))
        << row.name;
  }
  auto program = start(daemon.port());
  ASSERT_NE(port_, 0);
  // Each request with a limit of 5 s.
  Prober poller([&](std::chrono::milliseconds limit) { return discovery_on_new_connection(port_, limit); }, 5000ms,
                20ms);
  const auto alive = [&] { return !program->wait_exit(0ms).has_value(); };
  // The next request of a type, given up on at once when the program is gone.
  const auto next_request = [&](const std::string& type) {
    const auto deadline = usbtest::Clock::now() + 60s;
    while (usbtest::Clock::now() < deadline) {
      if (daemon.wait_request(type, 500ms)) return true;
      if (!alive()) return false;
    }
    return false;
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(next_request("Listen")) << "before: " << row.name << "; exit status "
                                        << program->wait_exit(0ms).value_or(0) << "\n" << program->out();
    ASSERT_TRUE(daemon.command(
        {{"cmd", "raw_event"}, {"hex", usbtest::usbmux_packet_hex(row.bytes, 0)}, {"then", "close"}}))
        << row.name;
  }
  // Every reply was asked for (the last Listen connections and rescans take them).
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(next_request("ListDevices")) << "reply " << i << " of " << rows.size();
  }
  // The watcher goes on: a well-formed event still leads to a Connect.
  ASSERT_TRUE(next_request("Listen")) << program->out();
  ASSERT_TRUE(daemon.command({{"cmd", "attach"}, {"id", kAfterwards}}));
  const auto connect = daemon.wait_event([&](const json& e) {
    return e.value("event", "") == "request" && e.value("type", "") == "Connect" &&
           e["value"].value("DeviceID", 0u) == kAfterwards;
  }, 60s);
  EXPECT_TRUE(connect) << program->out();
  poller.stop();
  EXPECT_TRUE(alive());
  EXPECT_GT(poller.answered(), 0);
  EXPECT_EQ(poller.lost(), 0) << "the longest wait for HTTP: " << poller.longest_ms() << " ms";
  for (const auto& request : daemon.take_all("request")) {
    if (request.value("type", "") != "Connect") continue;
    EXPECT_NE(request["value"].value("DeviceID", 0u), kDecoy) << "the decoy device was connected";
    EXPECT_NE(request["value"].value("DeviceID", 0u), kHidden) << "the hidden device was connected";
  }
  stop(*program);
}

// An Attached event for `id`, padded to the largest packet with one string
// of line feeds: every byte of it costs the reader a call.
std::string padded_attach_event(std::uint32_t id) {
  const std::string start = "<plist><dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>" +
                            std::to_string(id) + "</integer><key>Pad</key><string>";
  const std::string end = "</string></dict></plist>";
  return start + std::string(usbtest::kLargestPacketPayload - start.size() - end.size(), '\n') + end;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A daemon that floods the Listen connection with valid lists of 10 MiB,
// each costing the reader a whole packet's time, as fast as the program
// reads them. Meanwhile new HTTP connections, kept-alive ones (one on each
// io_context the program spreads them over) and the USB tablet's pings are
// answered within 50 ms at the 90th percentile, none is lost, and the
// program stops in order afterwards.
TEST_F(UsbProgram, AnswersPromptlyWhileTheDaemonFloodsTheListenConnection) {
  constexpr auto kWindow = 3s;
  constexpr auto kAskLimit = 5000ms;
  constexpr auto kPause = 10ms;
  constexpr double kP90LimitMs = 50;
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  usbtest::Listener app_port;
  auto program = start_with_device(daemon, app_port);
  ASSERT_NE(port_, 0);
  usbtest::Peer app = app_port.accept(30s);
  ASSERT_TRUE(app.valid()) << program->out();
  ASSERT_TRUE(read_app_message(app, "init"));
  // As many in a row as the program has io_contexts for connections: one of
  // them is on the listener's.
  std::vector<std::unique_ptr<KeptAliveHttp>> kept;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    kept.push_back(std::make_unique<KeptAliveHttp>(port_));
    ASSERT_TRUE(kept.back()->get("/api/discovery", 30s)) << program->out();
  }

  // Each packet of the flood attaches the device being served once more:
  // the program says so once it has read the packet whole.
  ASSERT_TRUE(daemon.command(
      {{"cmd", "flood"}, {"hex", usbtest::usbmux_packet_hex(padded_attach_event(kDeviceId), 0)}}));
  const std::string read_one = "(DeviceID: " + std::to_string(kDeviceId) + ") already tracked. Skipping duplicate attach.";
  const auto packets_read = [&] { return occurrences(program->out(), read_one); };
  ASSERT_TRUE(test::wait_until([&] { return packets_read() >= 1; }, 120s)) << program->out();
  const std::size_t read_before = packets_read();
  const auto window_start = usbtest::Clock::now();
  std::vector<std::pair<std::string, std::unique_ptr<Prober>>> probes;
  probes.emplace_back("new HTTP connections", std::make_unique<Prober>(
      [&](std::chrono::milliseconds limit) { return discovery_on_new_connection(port_, limit); }, kAskLimit, kPause));
  // Together as often as one: the test's own load stays the same on any machine.
  const auto kept_pause = kPause * static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    probes.emplace_back("kept-alive HTTP connection " + std::to_string(i + 1), std::make_unique<Prober>(
        [&, i](std::chrono::milliseconds limit) { return kept[i]->get("/api/discovery", limit); }, kAskLimit,
        kept_pause));
  }
  probes.emplace_back("USB pings", std::make_unique<Prober>(
      [&, time = 100](std::chrono::milliseconds limit) mutable {
        ++time;
        if (!app.send(usbtest::tunnel_frame(2, json({{"type", "ping"}, {"time", time}}).dump()))) return false;
        const auto pong = read_app_message(app, "pong", limit);
        return pong && (*pong)["time"] == time;
      },
      kAskLimit, kPause));
  // A few seconds, and at least one packet read and parsed wholly inside them.
  test::wait_until([&] { return usbtest::Clock::now() - window_start >= kWindow && packets_read() >= read_before + 2; },
                   120s);
  for (auto& [name, prober] : probes) prober->stop();
  const std::size_t read_during = packets_read() - read_before;
  const double window_s = std::chrono::duration<double>(usbtest::Clock::now() - window_start).count();
  ASSERT_TRUE(daemon.command({{"cmd", "stop_flood"}}));
  EXPECT_GE(read_during, 2u) << "the flood did not go on throughout";

  std::printf("%zu packets of the flood read in %.1f s of measuring\n", read_during, window_s);
  for (const auto& [name, prober] : probes) {
    std::printf("%s: %d answered, %d lost, p90 %.1f ms, longest %.1f ms\n", name.c_str(), prober->answered(),
                prober->lost(), prober->percentile_ms(0.9), prober->longest_ms());
    EXPECT_EQ(prober->lost(), 0) << name;
    EXPECT_GE(prober->answered(), 10) << name;
    EXPECT_LE(prober->percentile_ms(0.9), kP90LimitMs) << name << ", the longest: " << prober->longest_ms() << " ms";
  }
  stop(*program);
}

#if defined(__linux__)
// Brings the loopback interface of this process's network namespace up.
bool loopback_up() {
  const int fd = test::cloexec_socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}
#endif

// With nothing else configured the program looks for the daemon on
// 127.0.0.1:27015. The test takes a network namespace of its own, so that
// port is its alone.
TEST_F(UsbProgram, FindsTheDaemonAtItsDefaultEndpoint) {
  if (fs::exists("/var/run/usbmuxd")) GTEST_SKIP() << "a usbmuxd socket exists on this machine";
#if defined(__linux__)
  if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) GTEST_SKIP() << "no network namespace can be made here";
#else
  GTEST_SKIP() << "the port must be the test's alone, which takes a network namespace of its own (Linux)";
#endif
  FakeUsbmuxd daemon(27015);
  ASSERT_TRUE(daemon.running());
  usbtest::Listener app_port;
  ASSERT_TRUE(daemon.command({{"cmd", "app"}, {"id", 9}, {"port", app_port.port()}}));
  auto program = start(0);
  ASSERT_TRUE(program->wait_for_output("[+] Connected to Apple usbmuxd service (127.0.0.1:27015)")) << program->out();
  ASSERT_TRUE(daemon.wait_request("Listen"));
  ASSERT_TRUE(daemon.command({{"cmd", "attach"}, {"id", 9}}));
  usbtest::Peer app = app_port.accept(30s);
  ASSERT_TRUE(app.valid()) << program->out();
  EXPECT_TRUE(read_app_message(app, "init"));
  stop(*program);
}

}  // namespace
}  // namespace zorvik
