// The real program with its window on a virtual X display: screenshots of
// each page, page switches and clicks through the X server, hide on close,
// wake and shutdown over HTTP.
#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../cli/tests/process_support.hpp"
#include "../../server/tests/ws_test_client.hpp"
#include "status_bus_support.hpp"

// Last: Xlib defines macros (None, Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a helper program to its end (bounded by `timeout`) and returns its output.
std::string run_tool(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(("timeout 20 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

// A virtual X server on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd waiting{fds[0], POLLIN, 0};
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && ::poll(&waiting, 1, 500) >= 0) {
      char c = 0;
      if (!(waiting.revents & (POLLIN | POLLHUP))) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A private D-Bus session bus in a folder of the test's own.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string address = "--address=unix:path=" + (folder / "bus").string();
      const std::string print = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), print.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd waiting{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && ::poll(&waiting, 1, 500) >= 0) {
      char c = 0;
      if (!(waiting.revents & (POLLIN | POLLHUP))) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      address_ += c;
    }
    ::close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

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
  Window find_window(std::chrono::milliseconds limit = 20s) {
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

  test::TempDir dir_;
  VirtualDisplay display_;
  Display* x_ = nullptr;
  fs::path screenshots_;
  std::unique_ptr<test::Child> program_;
};

// Where the page selector's labels and the pages' items sit, in window points.
constexpr int kSelectorRow = 57;
constexpr int kDashboardTab = 40;
constexpr int kDisplayMappingTab = 132;
constexpr int kPressureTab = 266;
constexpr int kSettingsTab = 375;

TEST_F(WindowTest, PagesTelemetryHideWakeAndShutdown) {
  const std::uint16_t port = start_program();
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u) << program_->out() << program_->err();
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 10s));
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

  click(window, kDisplayMappingTab, kSelectorRow);
  screenshot(window, "display-mapping");
  // The second display's line, then the injector's choice as the HTTP API reports it.
  click(window, 60, 157);
  EXPECT_TRUE(test::wait_until([&] { return config(port).value("active_monitor", -1) == 1; }, 5s))
      << config(port).dump();
  screenshot(window, "display-mapping-second");

  click(window, kPressureTab, kSelectorRow);
  click(window, 130, 133);  // "Soft"
  EXPECT_TRUE(test::wait_until([&] { return config(port).value("pressure_preset", "") == "soft"; }, 5s))
      << config(port).dump();
  screenshot(window, "pressure-curve-studio");

  click(window, kSettingsTab, kSelectorRow);
  click(window, 17, 142);  // the checkbox
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(agent()); }, 5s));
  screenshot(window, "settings");
  const std::string plist = test::read_file(agent());
  EXPECT_NE(plist.find("<string>" + std::string(ZORVIK_BINARY) + "</string>"), std::string::npos) << plist;

  click(window, kDashboardTab, kSelectorRow);

  // The close button hides the window; the server goes on; a wake request shows it again.
  send_close_message(window);
  EXPECT_TRUE(test::wait_until([&] { return !viewable(window); }, 5s));
  EXPECT_FALSE(program_->wait_exit(300ms));
  auto discovery = test::http_get(port, "/api/discovery");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->starts_with("HTTP/1.1 200 OK"));
  auto wake = post(port, "/api/wake");
  ASSERT_TRUE(wake);
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 5s));
  screenshot(window, "after-wake");

  // Shutdown: the process ends with status 0; the watchdog bounds it at 800 ms.
  const auto asked = std::chrono::steady_clock::now();
  auto shutdown = post(port, "/api/shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_NE(shutdown->find("200 OK"), std::string::npos);
  EXPECT_EQ(program_->wait_exit(5s), 0) << program_->out() << program_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "800 ms and a margin for a loaded machine";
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
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 10s));
  std::this_thread::sleep_for(500ms);  // the first frames
  click(window, kSettingsTab, kSelectorRow);
  screenshot(window, "settings-ticked");
  click(window, 17, 142);
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(agent()); }, 5s));
  // A hidden window closes for good on a shutdown request too.
  send_close_message(window);
  EXPECT_TRUE(test::wait_until([&] { return !viewable(window); }, 5s));
  auto shutdown = post(port, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(5s), 0);
  EXPECT_NE(program_->out().find(" INFO zorvik: Zorvik Suite shutdown complete.\n"), std::string::npos);
}

constexpr const char* kIndicatorPath = "/StatusNotifierItem";

TEST_F(WindowTest, StatusBarMenuBringsTheHiddenWindowBackAndExits) {
  SessionBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::uint16_t port = start_program(bus.address());
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 10s));

  // The program's status item on the bus, found by its menu.
  const std::string gdbus = "gdbus call -t 2 --address " + bus.address() + " ";
  std::string owner;
  std::string layout;
  test::wait_until([&] {
    const std::string names = run_tool(gdbus + "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                                               "--method org.freedesktop.DBus.ListNames");
    static const std::regex unique(R"(':1\.\d+')");
    for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
      const std::string name = it->str().substr(1, it->str().size() - 2);
      layout = run_tool(gdbus + "--dest " + name + " --object-path " + kIndicatorPath +
                        "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]'");
      if (layout.find("Exit Zorvik") != std::string::npos) {
        owner = name;
        return true;
      }
    }
    return false;
  }, 15s);
  ASSERT_FALSE(owner.empty()) << layout;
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
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 5s));
  choose(open_id);
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 5s)) << "Open Dashboard shows the hidden window";

  choose(exit_id);
  EXPECT_EQ(program_->wait_exit(5s), 0) << program_->out() << program_->err();
  EXPECT_NE(program_->out().find(
                " INFO zorvik_gui::app: Exit Zorvik clicked from system tray. Initiating graceful shutdown.\n"),
            std::string::npos)
      << program_->out();
}

// The status item as a desktop's tray drives it over the bus: registration
// with the tray's watcher, the tooltip and the image it shows, and its clicks.
TEST_F(WindowTest, StatusItemActivateShowsTheHiddenWindowOtherClicksDoNot) {
  SessionBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::uint16_t port = start_program(bus.address());
  ASSERT_NE(port, 0);
  const Window window = find_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::wait_until([&] { return viewable(window); }, 10s));

  const std::string gdbus = "gdbus call -t 5 --address " + bus.address() + " ";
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
  }, 15s);
  ASSERT_FALSE(item.empty()) << names;

  // The tray's watcher starts after the program: the item registers with it then.
  test::WatcherStandIn watcher(bus.address());
  ASSERT_TRUE(watcher.owns_name());
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& registration : watcher.registrations()) {
      if (registration.service == item) return true;
    }
    return false;
  }, 10s));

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
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 5s));
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.Activate 0 0"), "()\n");
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 5s)) << "Activate shows the hidden window";

  // A middle click (SecondaryActivate) and a right click on a tray that
  // leaves the menu to the item (ContextMenu) change nothing ...
  send_close_message(window);
  ASSERT_TRUE(test::wait_until([&] { return !viewable(window); }, 5s));
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.SecondaryActivate 0 0"), "()\n");
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.ContextMenu 0 0"), "()\n");
  EXPECT_FALSE(test::wait_until([&] { return viewable(window); }, 1500ms)) << "the window came back";
  // ... while the click after them, handled after them in order, still works.
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.Activate 0 0"), "()\n");
  EXPECT_TRUE(test::wait_until([&] { return viewable(window); }, 5s));
  screenshot(window, "after-status-item-activate");

  auto shutdown = post(port, "/api/shutdown");
  EXPECT_EQ(program_->wait_exit(5s), 0) << program_->out() << program_->err();
}

}  // namespace
}  // namespace zorvik
