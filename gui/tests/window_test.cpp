// The real program with its window on a virtual X display: screenshots of
// each page, page switches and clicks through the X server, hide on close,
// wake and shutdown over HTTP, a session bus that never answers; and the
// window's loop run in the test itself, woken from its idle wait by the
// status item.
#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../cli/tests/process_support.hpp"
#include "../../server/tests/ws_test_client.hpp"
#include "scoped_env.hpp"
#include "screen_pixels.hpp"
#include "status_bus_support.hpp"
#include "virtual_display.hpp"
#include "zorvik/gui/native_app.hpp"
#include "zorvik/gui/tray.hpp"
#include "zorvik/server/lan_address.hpp"

// Last: Xlib defines macros (None, Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::colour;
using test::Pixels;
using test::QrOnScreen;
using test::VirtualDisplay;

// Runs a helper program to its end (bounded by `timeout`, beyond the 30 s
// limits of the D-Bus calls made through it) and returns its output.
std::string run_tool(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

Pixels grab(Display* x, Window window) {
  Pixels pixels;
  XWindowAttributes attributes{};
  XSync(x, False);
  if (!XGetWindowAttributes(x, window, &attributes)) return pixels;
  XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.width = attributes.width;
  pixels.height = attributes.height;
  pixels.rgb.reserve(static_cast<std::size_t>(pixels.width * pixels.height));
  for (int y = 0; y < pixels.height; ++y) {
    for (int px = 0; px < pixels.width; ++px) pixels.rgb.push_back(XGetPixel(image, px, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return pixels;
}

// Where the page selector's labels and the pages' items sit, in window points.
constexpr int kSelectorRow = 57;
constexpr int kDashboardTab = 38;
constexpr int kDisplayMappingTab = 122;
constexpr int kPressureTab = 240;
constexpr int kSettingsTab = 332;

// The selector's background, and the row where a highlighted label shows
// its box: the chosen page's, and the one under the pointer.
constexpr std::uint32_t kPanel = colour(10, 12, 18);
constexpr int kHighlightRow = 50;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    x_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x_, nullptr);
    fs::create_directories(home() / "Library" / "LaunchAgents");
    screenshots_ = fs::path(ZORVIK_SCREENSHOT_DIR);
    fs::create_directories(screenshots_);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path agent() const { return home() / "Library" / "LaunchAgents" / "com.zorvik.server.plist"; }

  std::uint16_t start_program(std::optional<std::string> session_bus = std::nullopt) {
    program_ = std::make_unique<test::Child>(
        std::vector<std::string>{"--mock", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display_.name()},
                                                          {"NO_AT_BRIDGE", "1"},
                                                          {"HOME", home().string()},
                                                          {"XDG_DATA_HOME", std::nullopt},
                                                          {"NO_COLOR", "1"},
                                                          {"ZORVIK_DNSSD", "off"},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"DBUS_SESSION_BUS_ADDRESS", session_bus}},
        dir_.path());
    EXPECT_TRUE(program_->wait_for_output("Zorvik Server listening on http://0.0.0.0:")) << program_->err();
    std::smatch match;
    const std::string out = program_->out();
    static const std::regex listening(R"(Zorvik Server listening on http://0\.0\.0\.0:(\d+)\n)");
    if (!std::regex_search(out, match, listening)) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  // The program's top-level window, found by its title.
  Window find_window(std::chrono::milliseconds limit = 30s) {
    Window found = 0;
    test::wait_until([&] {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(x_, DefaultRootWindow(x_), &root_return, &parent, &children, &count)) return false;
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(x_, children[i], &name) && name) {
          if (std::string(name) == "Zorvik Control Center") found = children[i];
          XFree(name);
        }
      }
      if (children) XFree(children);
      return found != 0;
    }, limit);
    return found;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    XSync(x_, False);
    return XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
  }

  void window_size(Window window, int& width, int& height) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_, window, &attributes);
    width = attributes.width;
    height = attributes.height;
  }

  // What a window manager sends when the user clicks the close button.
  void send_close_message(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &event);
    XFlush(x_);
  }

  // A left click at a point of the window, through the X server's input.
  void click(Window window, int x, int y) {
    const std::string id = std::to_string(window);
    // Two moves a frame apart, so that the window knows where the pointer is before the press.
    run_tool("env DISPLAY=" + display_.name() + " xdotool mousemove --window " + id + " " + std::to_string(x + 1) +
             " " + std::to_string(y) + " sleep 0.2 mousemove --window " + id + " " + std::to_string(x) + " " +
             std::to_string(y) + " sleep 0.2 mousedown 1 sleep 0.15 mouseup 1 sleep 0.1");
  }

  // A click whose effect `done` is waited for; made again (three times at
  // most) while the effect has not shown: the pacing of a click above is
  // only a guess, and on a loaded machine a window can take the moves and
  // the press in one frame, or the press before its first frame.
  bool click_until(Window window, int x, int y, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(window, x, y);
      if (test::wait_until(done, 30s)) return true;
    }
    return false;
  }

  // Whether the page of the selector's label at `tab` is shown: only that
  // label is highlighted, as chosen (and perhaps under the pointer).
  bool shows_page(Window window, int tab) {
    const Pixels pixels = grab(x_, window);
    if (pixels.height <= kHighlightRow) return false;
    for (const int label : {kDashboardTab, kDisplayMappingTab, kPressureTab, kSettingsTab}) {
      if ((pixels.at(label, kHighlightRow) != kPanel) != (label == tab)) return false;
    }
    return true;
  }
  bool click_page(Window window, int tab) {
    return click_until(window, tab, kSelectorRow, [&] { return shows_page(window, tab); });
  }

  // The setup guide's fill is on the Dashboard only.
  static bool on_dashboard(const Pixels& p) { return p.count(colour(14, 18, 28)) > 5000; }
  bool dashboard_drawn(Window window) {
    return test::wait_until([&] { return on_dashboard(grab(x_, window)); }, 30s);
  }

  fs::path screenshot(Window window, const std::string& name) {
    // Two frames' time for the last input to show.
    std::this_thread::sleep_for(300ms);
    const fs::path file = screenshots_ / (name + ".png");
    fs::remove(file);
    run_tool("env DISPLAY=" + display_.name() + " import -window " + std::to_string(window) + " " + file.string());
    EXPECT_TRUE(fs::exists(file)) << "no screenshot " << file;
    std::cout << "screenshot: " << file.string() << std::endl;
    return file;
  }

  nlohmann::json config(std::uint16_t port) {
    auto reply = test::http_get(port, "/api/config");
    if (!reply) return nullptr;
    auto body = reply->find("\r\n\r\n");
    if (body == std::string::npos) return nullptr;
    return nlohmann::json::parse(reply->substr(body + 4), nullptr, false);
  }

  std::optional<std::string> post(std::uint16_t port, const std::string& path) {
    return test::request_reply(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // The bus name of the program's status item (`gdbus` calls on its bus),
  // once it is there; empty when it never came.
  std::string status_item(const std::string& gdbus) {
    std::string item;
    std::string names;
    test::wait_until([&] {
      names = run_tool(gdbus + "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                               "--method org.freedesktop.DBus.ListNames");
      std::smatch match;
      static const std::regex name(R"('(org\.kde\.StatusNotifierItem-(\d+)-\d+)')");
      if (!std::regex_search(names, match, name) || std::stoi(match[2]) != program_->pid()) return false;
      item = match[1];
      return true;
    }, 30s);
    EXPECT_FALSE(item.empty()) << names;
    return item;
  }

  test::TempDir dir_;
  VirtualDisplay display_;
  Display* x_ = nullptr;
  fs::path screenshots_;
  std::unique_ptr<test::Child> program_;
};

TEST_F(WindowTest, PagesTelemetryHideWakeAndShutdown) {
  const std::uint16_t port = start_program();
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u) << program_->out() << program_->err();
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
  int width = 0, height = 0;
  window_size(window, width, height);
  EXPECT_EQ(width, 960);
  EXPECT_EQ(height, 540);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x_, window, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
              hints.min_height == hints.max_height)
      << "not resizable: the window manager is told one fixed size";

  // A tablet drawing: the Dashboard shows it connected, with live pressure and tilt.
  testing::WsClient tablet(port);
  ASSERT_TRUE(tablet.connected());
  std::atomic<bool> drawing{true};
  std::thread pen([&] {
    PointerFrame frame;
    frame.action = static_cast<std::uint8_t>(PointerAction::Down);
    frame.pressure = 0.62f;
    frame.tilt_x = 24;
    frame.tilt_y = -11;
    tablet.send_frame(frame);
    for (int i = 0; drawing && i < 3000; ++i) {
      frame.action = static_cast<std::uint8_t>(PointerAction::Move);
      frame.x = 0.2f + 0.0002f * static_cast<float>(i % 1000);
      frame.y = 0.5f;
      tablet.send_frame(frame);
      std::this_thread::sleep_for(10ms);
    }
    frame.action = static_cast<std::uint8_t>(PointerAction::Up);
    tablet.send_frame(frame);
  });
  std::this_thread::sleep_for(1500ms);
  screenshot(window, "dashboard");
  drawing = false;
  pen.join();

  ASSERT_TRUE(click_page(window, kDisplayMappingTab));
  screenshot(window, "display-mapping");
  // The second display's line, then the injector's choice as the HTTP API reports it.
  EXPECT_TRUE(click_until(window, 60, 157, [&] { return config(port).value("active_monitor", -1) == 1; }))
      << config(port).dump();
  screenshot(window, "display-mapping-second");

  ASSERT_TRUE(click_page(window, kPressureTab));
  // "Soft"
  EXPECT_TRUE(click_until(window, 110, 133, [&] { return config(port).value("pressure_preset", "") == "soft"; }))
      << config(port).dump();
  screenshot(window, "pressure-curve-studio");

  ASSERT_TRUE(click_page(window, kSettingsTab));
  // The checkbox. Clicked again only if the first click wrote nothing in 30 s.
  EXPECT_TRUE(click_until(window, 17, 142, [&] { return fs::exists(agent()); }));
  screenshot(window, "settings");
  const std::string plist = test::read_file(agent());
  EXPECT_NE(plist.find("<string>" + std::string(ZORVIK_BINARY) + "</string>"), std::string::npos) << plist;

  EXPECT_TRUE(click_page(window, kDashboardTab));

  // The close button hides the window; the server goes on; a wake request shows it again.
  send_close_message(window);
  EXPECT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s));
  EXPECT_FALSE(program_->wait_exit(300ms));
  auto discovery = test::http_get(port, "/api/discovery");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->starts_with("HTTP/1.1 200 OK"));
  auto wake = post(port, "/api/wake");
  ASSERT_TRUE(wake);
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
  screenshot(window, "after-wake");

  // Shutdown: the process ends with status 0, bounded by the exit watchdog
  // (its 800 ms are checked in EventPumpDeathTest; here a bound with room
  // for a loaded machine, far below the 30 s that a hang would take).
  const auto asked = std::chrono::steady_clock::now();
  auto shutdown = post(port, "/api/shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_NE(shutdown->find("200 OK"), std::string::npos);
  EXPECT_EQ(program_->wait_exit(30s), 0) << program_->out() << program_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  const std::string out = program_->out();
  EXPECT_NE(out.find(" INFO zorvik_gui::app: Shutdown requested via API. Initiating graceful UI termination.\n"),
            std::string::npos)
      << out;
}

TEST_F(WindowTest, AnExistingAgentStartsTheBoxTickedClearingDeletesItAndAHiddenWindowShutsDown) {
  test::write_file(agent(), "written by someone else");
  const std::uint16_t port = start_program();
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
  ASSERT_TRUE(dashboard_drawn(window));
  ASSERT_TRUE(click_page(window, kSettingsTab));
  screenshot(window, "settings-ticked");
  EXPECT_TRUE(click_until(window, 17, 142, [&] { return !fs::exists(agent()); }));
  // A hidden window closes for good on a shutdown request too.
  send_close_message(window);
  EXPECT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s));
  auto shutdown = post(port, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(30s), 0);
  EXPECT_NE(program_->out().find(" INFO zorvik: Zorvik Suite shutdown complete.\n"), std::string::npos);
}

// A session bus that takes the connection and never answers, as a hung or
// stopped daemon does: the window draws its first frame without waiting for
// it, and without a status-bar icon, its close button hides it, and a
// shutdown request ends the program in order, not through the exit watchdog
// (which would skip the last log line).
TEST_F(WindowTest, ASilentSessionBusLeavesTheWindowWorking) {
  test::SilentBus bus(dir_.path() / "silent-bus");
  ASSERT_FALSE(bus.address().empty()) << "no silent bus";
  const std::uint16_t port = start_program(bus.address());
  ASSERT_NE(port, 0);
  // Timed from the window's appearance on the X server, which comes before
  // the icon's set-up, to the first frame seen on the screen.
  const Window window = find_window();
  const auto appeared = std::chrono::steady_clock::now();
  ASSERT_NE(window, 0u) << program_->out() << program_->err();
  ASSERT_TRUE(bus.wait_for_connections(1, 30s)) << "the program never called on the bus";
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
  EXPECT_TRUE(dashboard_drawn(window)) << "the window drew no frame";
  // The rest of the start-up before that frame takes well under a second.
  const auto first_frame = std::chrono::steady_clock::now() - appeared;
  EXPECT_LT(first_frame, test::kIconSetUpBound)
      << "the first frame came " << test::whole_milliseconds(first_frame) << " ms after the window appeared";
  screenshot(window, "silent-session-bus");

  send_close_message(window);
  EXPECT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s)) << "the close button did nothing";

  auto shutdown = post(port, "/api/shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(program_->wait_exit(30s), 0) << program_->out() << program_->err();
  const std::string out = program_->out();
  EXPECT_NE(out.find(" INFO zorvik: Zorvik Suite shutdown complete.\n"), std::string::npos) << out;
  // The bus's silence is not the user's concern: nothing said about it.
  for (const char* word : {"WARN", "ERROR", "bus", "status"}) {
    EXPECT_EQ(out.find(word), std::string::npos) << word << " in\n" << out;
  }
  const std::string err = program_->err();
  for (const char* word : {"GLib", "GDBus", "bus"}) {
    EXPECT_EQ(err.find(word), std::string::npos) << word << " in\n" << err;
  }
}

// The rows and columns where two pictures differ: {min x, min y, max x, max y}.
std::optional<std::array<int, 4>> difference(const Pixels& a, const Pixels& b) {
  if (a.width != b.width || a.height != b.height) return std::array<int, 4>{0, 0, a.width, a.height};
  std::optional<std::array<int, 4>> box;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (a.at(x, y) == b.at(x, y)) continue;
      if (!box) box = std::array<int, 4>{x, y, x, y};
      (*box)[0] = std::min((*box)[0], x);
      (*box)[1] = std::min((*box)[1], y);
      (*box)[2] = std::max((*box)[2], x);
      (*box)[3] = std::max((*box)[3], y);
    }
  }
  return box;
}

// Horizontal runs of exactly one colour at least `length` long: {x, y, length}.
std::vector<std::array<int, 3>> runs(const Pixels& pixels, std::uint32_t wanted, int length) {
  std::vector<std::array<int, 3>> found;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width;) {
      int end = x;
      while (end < pixels.width && pixels.at(end, y) == wanted) ++end;
      if (end - x >= length) found.push_back({x, y, end - x});
      x = end > x ? end : x + 1;
    }
  }
  return found;
}

class WindowPixelsTest : public WindowTest {
 protected:
  // The window once two looks 150 ms apart agree.
  Pixels settled(Window window) {
    Pixels last = grab(x_, window);
    Pixels now;
    test::wait_until([&] {
      std::this_thread::sleep_for(150ms);
      now = grab(x_, window);
      if (now == last) return true;
      last = now;
      return false;
    }, 30s);
    return last;
  }
  // The window once it looks different from `before` and has settled.
  std::optional<Pixels> changed_from(Window window, const Pixels& before, std::chrono::milliseconds limit = 30s) {
    if (!test::wait_until([&] { return !(grab(x_, window) == before); }, limit)) return std::nullopt;
    return settled(window);
  }
  // A key pressed and released through the X server, long enough for a frame to see it.
  void key(const std::string& name) {
    run_tool("env DISPLAY=" + display_.name() + " xdotool keydown " + name + " sleep 0.15 keyup " + name +
             " sleep 0.1");
  }
  Window open_window() {
    const std::uint16_t port = start_program();
    EXPECT_NE(port, 0);
    port_ = port;
    const Window window = find_window();
    EXPECT_NE(window, 0u) << program_->out() << program_->err();
    if (window) {
      EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
      EXPECT_TRUE(dashboard_drawn(window)) << "no Dashboard drawn";
    }
    return window;
  }
  std::uint16_t port_ = 0;
};

// Borders of one pixel in their exact colour, and the pairing code read off
// the screen as a camera would: while a tablet is awaited, and while a
// client whose name wraps to four lines makes the Dashboard scroll, which
// leaves the code's column an odd number of pixels wide.
TEST_F(WindowPixelsTest, CardBordersAreWholePixelsAndTheQrCodeReadsFromTheScreen) {
  const Window window = open_window();
  ASSERT_NE(window, 0u);
  const Pixels dashboard = settled(window);
  const fs::path file = screenshot(window, "dashboard-waiting");
  const LanAddresses addresses = pick_lan_addresses();
  const std::string host = addresses.wifi_ip ? *addresses.wifi_ip : addresses.usb_ip ? *addresses.usb_ip : "127.0.0.1";
  const std::string url = "http://" + host + ":" + std::to_string(port_);
  // Version 2: 25 modules and 4 of quiet zone on each side in 165 points,
  // 5 pixels each.
  const auto expect_whole_modules = [&](const Pixels& pixels, const fs::path& shot) {
    const std::optional<QrOnScreen> qr = find_qr(pixels);
    ASSERT_TRUE(qr) << "no code in " << shot;
    EXPECT_EQ(qr->height, 125) << shot;
    EXPECT_EQ(qr_module_faults(pixels, *qr, 5, 4), "") << shot;
    EXPECT_EQ(run_tool("zbarimg --nodbus --quiet --raw " + shot.string()), url + "\n") << shot;
  };

  // The waiting banner's amber border: its top edge one pixel of rgb(255, 179, 0),
  // the panel above it and the card's fill below.
  const auto amber = runs(dashboard, colour(255, 179, 0), 200);
  ASSERT_FALSE(amber.empty()) << "no amber border line";
  const auto [ax, ay, alength] = amber.front();
  EXPECT_EQ(dashboard.at(ax + alength / 2, ay - 1), colour(10, 12, 18));
  EXPECT_EQ(dashboard.at(ax + alength / 2, ay + 1), colour(28, 24, 14));
  // Its left edge: a column of the same colour, a single pixel wide.
  int left = 0;
  while (left < ax && dashboard.at(left, ay + 20) != colour(255, 179, 0)) ++left;
  ASSERT_LT(left, ax) << "no left edge";
  int column = 0;
  for (int y = ay + 10; y < ay + 50; ++y) column += dashboard.at(left, y) == colour(255, 179, 0);
  EXPECT_EQ(column, 40) << "left edge at x " << left;
  EXPECT_EQ(dashboard.at(left - 1, ay + 20), colour(10, 12, 18));
  EXPECT_EQ(dashboard.at(left + 1, ay + 20), colour(28, 24, 14));

  // The endpoints card's border rgb(32, 38, 56) with its fill rgb(18, 21, 32) inside.
  const auto endpoints = runs(dashboard, colour(32, 38, 56), 200);
  ASSERT_FALSE(endpoints.empty()) << "no endpoints border line";
  bool fill_inside = false;
  for (const auto& [x, y, length] : endpoints) fill_inside |= dashboard.at(x + length / 2, y + 1) == colour(18, 21, 32);
  EXPECT_TRUE(fill_inside);

  // The copy button (the dark style's button colour over the card), and in
  // it, before its text, the clipboard icon's outline: two upright strokes
  // in white.
  const auto button = runs(dashboard, colour(37, 73, 119), 200);
  ASSERT_FALSE(button.empty()) << "no copy button";
  const int button_left = button.front()[0];
  const int button_right = button.front()[0] + button.front()[2];
  const int button_top = button.front()[1];
  const int button_bottom = button.back()[1];
  EXPECT_GE(button_bottom - button_top, 20);
  const std::uint32_t white = colour(255, 255, 255);
  int icon_left = -1, icon_top = -1, icon_bottom = -1;
  for (int x = button_left; x < button_right && icon_left < 0; ++x) {
    for (int y = button_top; y < button_bottom; ++y) {
      if (dashboard.at(x, y) != white) continue;
      // The upright: white for at least 6 pixels down.
      int run = 0;
      while (y + run < button_bottom && dashboard.at(x, y + run) == white) ++run;
      if (run >= 6) {
        icon_left = x;
        icon_top = y;
        icon_bottom = y + run;
        break;
      }
    }
  }
  ASSERT_GE(icon_left, 0) << "no clipboard icon in the copy button";
  int right_upright = -1;
  for (int x = icon_left + 6; x < icon_left + 16 && right_upright < 0; ++x) {
    int run = 0;
    for (int y = icon_top; y < icon_bottom; ++y) run += dashboard.at(x, y) == white;
    if (run >= icon_bottom - icon_top - 1) right_upright = x;
  }
  EXPECT_GE(right_upright, 0) << "the icon's right side at x " << icon_left << "+6..16";

  // The code, read by zbar from a screenshot of the whole window.
  expect_whole_modules(dashboard, file);

  // The long name scrolls the Dashboard: its scroll bar narrows the code's
  // column (between its borders, 10 points inside) to an odd width.
  testing::WsClient tablet(port_);
  ASSERT_TRUE(tablet.connected());
  std::string name = "Studio";
  while (name.size() < 300) name += " Drawing Tablet";
  ASSERT_TRUE(tablet.send_json({{"type", "client_info"}, {"info", {{"device", name}, {"host", "tablet"}}}}));
  // The connection may show before the name does: the picture is taken
  // once the code has moved.
  const std::optional<QrOnScreen> waiting = find_qr(dashboard);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(test::wait_until([&] {
    const std::optional<QrOnScreen> now = find_qr(grab(x_, window));
    return now && now->left != waiting->left;
  }, 30s)) << "the code's column did not narrow";
  const Pixels scrolling = settled(window);
  const fs::path scrolling_file = screenshot(window, "dashboard-scrollbar");
  const std::optional<QrOnScreen> qr = find_qr(scrolling);
  ASSERT_TRUE(qr);
  const int row = qr->top + qr->height / 2;
  int column_left = qr->left;
  while (column_left > 0 && scrolling.at(column_left, row) != colour(32, 38, 56)) --column_left;
  int column_right = qr->left + qr->width;
  while (column_right < scrolling.width - 1 && scrolling.at(column_right, row) != colour(32, 38, 56)) ++column_right;
  EXPECT_EQ((column_right - column_left - 1 - 2 * 10 - 165) % 2, 1)
      << "column between x " << column_left << " and " << column_right;
  expect_whole_modules(scrolling, scrolling_file);
  post(port_, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(30s), 0);
}

// Characters of device names and labels: each shows as itself, unlike a
// "?", and one that no font has shows a box, also unlike a "?".
TEST_F(WindowPixelsTest, SymbolsShowAsThemselvesAndAMissingGlyphAsABox) {
  const Window window = open_window();
  ASSERT_NE(window, 0u);
  Pixels shown = settled(window);
  testing::WsClient tablet(port_);
  ASSERT_TRUE(tablet.connected());
  const auto show_device = [&](const std::string& device) {
    EXPECT_TRUE(tablet.send_json({{"type", "client_info"}, {"info", {{"device", device}, {"host", "tablet"}}}}));
    std::optional<Pixels> next = changed_from(window, shown);
    if (next) shown = *next;
    return next;
  };
  ASSERT_TRUE(show_device("Zoe"));
  const std::optional<Pixels> question = show_device("?");
  ASSERT_TRUE(question);
  screenshot(window, "device-question-mark");
  const struct {
    const char* name;
    const char* device;
  } symbols[] = {{"high voltage", "\xE2\x9A\xA1"},   {"heavy arrow", "\xE2\x9E\x94"},
                 {"ellipsis", "\xE2\x80\xA6"},       {"apostrophe", "\xE2\x80\x99"},
                 {"omega", "\xCE\xA9"},              {"zhe", "\xD0\x96"},
                 {"not in any font: box", "\xE4\xB8\x80"}};
  for (const auto& symbol : symbols) {
    SCOPED_TRACE(symbol.name);
    const std::optional<Pixels> with_symbol = show_device(symbol.device);
    ASSERT_TRUE(with_symbol) << "shows exactly as \"?\" does";
    // Only the banner's device line changed.
    const auto box = difference(*question, *with_symbol);
    ASSERT_TRUE(box);
    EXPECT_LE((*box)[3] - (*box)[1], 16);
    if (std::string(symbol.name).starts_with("not")) screenshot(window, "device-missing-glyph");
    ASSERT_TRUE(show_device("?"));
  }
  post(port_, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(30s), 0);
}

// The page selector from the keyboard: the arrow keys move the focus along
// the labels, space or Return activates the focused one.
TEST_F(WindowPixelsTest, KeyboardFocusesAPageLabelAndActivatesIt) {
  const Window window = open_window();
  ASSERT_NE(window, 0u);
  const Pixels dashboard = settled(window);
  // The plot's fill covers most of the Pressure Curve Studio.
  const auto on_pressure_studio = [](const Pixels& p) { return p.count(colour(18, 21, 32)) > 50000; };
  ASSERT_TRUE(on_dashboard(dashboard));
  run_tool("env DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + std::to_string(window));

  key("Right");  // from "Dashboard" to "Display Mapping"
  key("space");
  std::optional<Pixels> page = changed_from(window, dashboard);
  ASSERT_TRUE(page);
  screenshot(window, "keyboard-display-mapping");
  EXPECT_FALSE(on_dashboard(*page));
  EXPECT_FALSE(on_pressure_studio(*page));

  key("Right");  // "Pressure Curve Studio"
  key("Return");
  EXPECT_TRUE(test::wait_until([&] { return on_pressure_studio(grab(x_, window)); }, 30s));
  screenshot(window, "keyboard-pressure-curve-studio");

  // Back along the labels to the Dashboard.
  key("Left");
  key("Left");
  key("space");
  EXPECT_TRUE(test::wait_until([&] { return on_dashboard(grab(x_, window)); }, 30s));
  post(port_, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(30s), 0);
}

constexpr const char* kIndicatorPath = "/StatusNotifierItem";

TEST_F(WindowTest, StatusBarMenuBringsTheHiddenWindowBackAndExits) {
  test::PrivateBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::uint16_t port = start_program(bus.address());
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));

  // The program's status item on the bus, found by its name, and its menu.
  const std::string gdbus = "gdbus call -t 30 --address " + bus.address() + " ";
  const std::string owner = status_item(gdbus);
  ASSERT_FALSE(owner.empty());
  const std::string layout = run_tool(gdbus + "--dest " + owner + " --object-path " + kIndicatorPath +
                                      "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]'");
  const auto item_id = [&](const std::string& label) {
    std::smatch match;
    const std::regex item("\\((\\d+), \\{[^{}]*'label': <'" + label + "'>");
    return std::regex_search(layout, match, item) ? match[1].str() : std::string();
  };
  const std::string open_id = item_id("Open Dashboard");
  const std::string exit_id = item_id("Exit Zorvik");
  ASSERT_FALSE(open_id.empty()) << layout;
  ASSERT_FALSE(exit_id.empty()) << layout;
  EXPECT_LT(layout.find("Open Dashboard"), layout.find("Exit Zorvik"));
  const std::string title = run_tool(gdbus + "--dest " + owner + " --object-path " + kIndicatorPath +
                                     " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title");
  EXPECT_NE(title.find("'Zorvik Control Center'"), std::string::npos) << title;

  const auto choose = [&](const std::string& id) {
    return run_tool(gdbus + "--dest " + owner + " --object-path " + kIndicatorPath +
                    "/Menu --method com.canonical.dbusmenu.Event " + id + " clicked '<int32 0>' 0");
  };
  send_close_message(window);
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s));
  choose(open_id);
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 30s)) << "Open Dashboard shows the hidden window";

  choose(exit_id);
  EXPECT_EQ(program_->wait_exit(30s), 0) << program_->out() << program_->err();
  EXPECT_NE(program_->out().find(
                " INFO zorvik_gui::app: Exit Zorvik clicked from system tray. Initiating graceful shutdown.\n"),
            std::string::npos)
      << program_->out();
}

// The status item as a desktop's tray drives it over the bus: registration
// with the tray's watcher, the tooltip and the image it shows, and its clicks.
TEST_F(WindowTest, StatusItemActivateShowsTheHiddenWindowOtherClicksDoNot) {
  test::PrivateBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::uint16_t port = start_program(bus.address());
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));

  const std::string gdbus = "gdbus call -t 30 --address " + bus.address() + " ";
  const std::string item = status_item(gdbus);
  ASSERT_FALSE(item.empty());

  // The tray's watcher starts after the program: the item registers with it then.
  test::WatcherStandIn watcher(bus.address());
  ASSERT_TRUE(watcher.owns_name());
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& registration : watcher.registrations()) {
      if (registration.service == item) return true;
    }
    return false;
  }, 30s));

  const auto item_call = [&](const std::string& method) {
    return run_tool(gdbus + "--dest " + item + " --object-path /StatusNotifierItem --method " + method);
  };
  const auto get = [&](const std::string& property) {
    return item_call("org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + property);
  };
  EXPECT_EQ(get("ToolTip"), "(<('', @a(iiay) [], 'Zorvik Control Center', '')>,)\n");
  EXPECT_EQ(get("ItemIsMenu"), "(<false>,)\n");
  // The blue disc, each pixel as alpha, red, green, blue.
  const std::string pixmap = get("IconPixmap");
  ASSERT_EQ(pixmap.rfind("(<[(32, 32, [byte ", 0), 0u) << pixmap.substr(0, 200);
  std::vector<int> argb;
  static const std::regex byte("0x([0-9a-f]{2})");
  for (std::sregex_iterator it(pixmap.begin(), pixmap.end(), byte), end; it != end; ++it) {
    argb.push_back(std::stoi((*it)[1], nullptr, 16));
  }
  ASSERT_EQ(argb.size(), 4096u);
  const std::size_t centre = ((16 * 32) + 16) * 4;
  EXPECT_EQ(std::vector<int>(argb.begin() + centre, argb.begin() + centre + 4), (std::vector<int>{255, 66, 133, 244}));
  EXPECT_EQ(std::vector<int>(argb.begin(), argb.begin() + 4), (std::vector<int>{0, 0, 0, 0}));

  // A left click on the icon (the tray calls Activate) shows the hidden window.
  send_close_message(window);
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s));
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.Activate 0 0"), "()\n");
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 30s)) << "Activate shows the hidden window";

  // A middle click (SecondaryActivate) and a right click on a tray that
  // leaves the menu to the item (ContextMenu) change nothing ...
  send_close_message(window);
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 30s));
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.SecondaryActivate 0 0"), "()\n");
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.ContextMenu 0 0"), "()\n");
  EXPECT_FALSE(test::wait_until([&] { return viewable(window); }, 1500ms)) << "the window came back";
  // ... while the click after them, handled after them in order, still works.
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.Activate 0 0"), "()\n");
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 30s));
  screenshot(window, "after-status-item-activate");

  auto shutdown = post(port, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(30s), 0) << program_->out() << program_->err();
}


// The window's loop in this process: the tray's icon and thread as the
// program has them, and a page that draws nothing and asks for no repaint,
// so the loop sleeps its whole idle wait unless something wakes it.
class IdleLoopApp final : public GuiApp {
 public:
  explicit IdleLoopApp(std::optional<TrayHandles> tray) : tray_(std::move(tray)) {}
  void update(GuiContext& gui) override {
    if (hide.exchange(false)) gui.send_viewport_command(ViewportCommand::visible(false));
    if (activate.exchange(false)) start_activate();
    ++frames;
  }

  std::atomic<bool> hide{false};
  std::atomic<bool> activate{false};
  std::atomic<int> frames{0};
  std::function<void()> start_activate;  // set before `activate`

 private:
  std::optional<TrayHandles> tray_;
};

class IdleLoopTest : public WindowTest {
 protected:
  // Far longer than the test waits for the window: without a wake-up the
  // click would be seen only after it.
  static constexpr auto kIdleWaitHere = 30s;
  static constexpr auto kShowLimit = 10s;

  static std::string item_name(test::BusClient& client) {
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
    for (const std::string& name : client.names()) {
      if (name.starts_with(prefix)) return name;
    }
    return {};
  }

  // From a thread of the test while the loop runs; empty when the hidden
  // window came back in time.
  std::string hide_then_activate(GuiContext& gui, IdleLoopApp& loop, test::BusClient& client) {
    const Window window = find_window();
    if (!window) return "the window never appeared";
    if (!test::wait_until([&] { return viewable(window); }, 30s)) return "the window was never shown";
    if (!test::wait_until([&] { return !item_name(client).empty(); }, 30s)) return "no status item on the bus";
    loop.hide = true;
    gui.request_repaint();
    if (!test::wait_until([&] { return !viewable(window); }, 30s)) return "the window was not hidden";
    // The loop has settled into its idle wait once no frame comes for a while.
    int frames = loop.frames;
    const bool settled = test::wait_until([&] {
      std::this_thread::sleep_for(500ms);
      const int now = loop.frames;
      return std::exchange(frames, now) == now;
    }, 30s);
    if (!settled) return "the loop never went idle";
    // One frame for this request, which sends the click and asks for nothing more.
    loop.activate = true;
    gui.request_repaint();
    if (!test::wait_until([&] { return viewable(window); }, kShowLimit)) {
      return "Activate did not show the hidden window within 10 s of a 30 s idle wait";
    }
    return {};
  }
};

TEST_F(IdleLoopTest, StatusItemActivateWakesTheIdleLoop) {
  test::PrivateBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  test::BusClient client(bus.address());
  ASSERT_TRUE(client.connected());
  // For the loop and the icon in this process; the other tests here give
  // both to their programs themselves.
  test::ScopedEnv display("DISPLAY", display_.name());
  test::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());

  std::string failure;
  std::thread driver;
  std::thread caller;
  NativeOptions options;
  options.app_name = "zorvik-idle-loop-test";
  options.title = "Zorvik Control Center";
  options.width = 320;
  options.height = 200;
  options.idle_wait = kIdleWaitHere;
  auto ran = run_native(options, [&](CreationContext& creation) -> std::unique_ptr<GuiApp> {
    std::optional<TrayHandles> tray = build_tray();
    const bool have_tray = tray.has_value();
    if (have_tray) {
      std::thread(run_tray_loop, creation.gui, std::make_shared<std::atomic<bool>>(false), tray->open_id,
                  tray->exit_id)
          .detach();
    }
    auto app = std::make_unique<IdleLoopApp>(std::move(tray));
    // Sent from a frame, after which nothing but the call itself can wake the loop.
    app->start_activate = [&] {
      caller = std::thread([&] {
        client.call(item_name(client), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                    g_variant_new("(ii)", 0, 0));
      });
    };
    driver = std::thread([this, &failure, &client, have_tray, gui = creation.gui, loop = app.get()] {
      failure = have_tray ? hide_then_activate(*gui, *loop, client) : "no status-bar icon";
      gui->send_viewport_command(ViewportCommand::close());
    });
    return app;
  });
  if (driver.joinable()) driver.join();
  if (caller.joinable()) caller.join();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(failure, "");
}
}  // namespace
}  // namespace zorvik
