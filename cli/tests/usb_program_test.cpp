// The built program serving a USB client end to end: a usbmuxd written in
// Python for the tests, and the test playing the companion app behind it.
#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
  ASSERT_TRUE(daemon.command({{"cmd", "devices"},
                              {"list", json::array({{{"DeviceID", kDeviceId},
                                                     {"Properties", {{"ConnectionType", "USB"}}}}})}}));
  ASSERT_TRUE(daemon.command({{"cmd", "app"}, {"id", kDeviceId}, {"port", app_port.port()}}));
  auto program = start(daemon.port());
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
  ASSERT_TRUE(daemon.command({{"cmd", "devices"},
                              {"list", json::array({{{"DeviceID", kDeviceId},
                                                     {"Properties", {{"ConnectionType", "USB"}}}}})}}));
  ASSERT_TRUE(daemon.command({{"cmd", "app"}, {"id", kDeviceId}, {"port", app_port.port()}}));
  auto program = start(daemon.port());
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

// GET /api/discovery again and again while it runs, each with a limit of
// 5 s: a request not answered in time is counted, with the longest wait.
class DiscoveryPoller {
 public:
  explicit DiscoveryPoller(std::uint16_t port) : thread_([this, port] {
      while (running_) {
        const auto sent = usbtest::Clock::now();
        const auto reply = test::request_reply(
            port, "GET /api/discovery HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", kLimit);
        const auto waited = usbtest::Clock::now() - sent;
        std::lock_guard lock(mutex_);
        longest_ = std::max(longest_, waited);
        if (reply && reply->starts_with("HTTP/1.1 200") && waited < kLimit) {
          ++answered_;
        } else {
          ++unanswered_;
        }
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  ~DiscoveryPoller() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  int unanswered() {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }
  double longest_ms() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  static constexpr std::chrono::milliseconds kLimit{5000};
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  int answered_ = 0;
  int unanswered_ = 0;
  usbtest::Clock::duration longest_{};
  std::thread thread_;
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
  DiscoveryPoller poller(port_);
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
  EXPECT_EQ(poller.unanswered(), 0) << "the longest wait for HTTP: " << poller.longest_ms() << " ms";
  for (const auto& request : daemon.take_all("request")) {
    if (request.value("type", "") != "Connect") continue;
    EXPECT_NE(request["value"].value("DeviceID", 0u), kDecoy) << "the decoy device was connected";
    EXPECT_NE(request["value"].value("DeviceID", 0u), kHidden) << "the hidden device was connected";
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
