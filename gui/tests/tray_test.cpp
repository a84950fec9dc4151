#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "zorvik/gui/tray.hpp"
#include "zorvik/gui/window_actions.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

TEST(TrayIcon, IsABlueDiscInA32By32Image) {
  const RgbaImage image = tray_icon_image();
  ASSERT_EQ(image.pixels.size(), 4096u);
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 32);
  const auto pixel = [&](int row, int column) { return &image.pixels[static_cast<std::size_t>((row * 32 + column) * 4)]; };
  EXPECT_EQ(image.pixels[((16 * 32) + 16) * 4], 66);
  EXPECT_EQ(pixel(16, 16)[1], 133);
  EXPECT_EQ(pixel(16, 16)[2], 244);
  EXPECT_EQ(pixel(16, 16)[3], 255);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(image.pixels[static_cast<std::size_t>(i)], 0);
  for (int row = 0; row < 32; ++row) {
    bool any = false;
    for (int column = 0; column < 32; ++column) {
      const std::uint8_t* p = pixel(row, column);
      const bool opaque = p[3] == 255;
      if (opaque) EXPECT_TRUE(p[0] == 66 && p[1] == 133 && p[2] == 244);
      else EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0);
      any = any || opaque;
    }
    EXPECT_EQ(any, row >= 2 && row <= 30) << "row " << row;
  }
  // The disc's widest row reaches columns 2 and 30, not 1 or 31.
  EXPECT_EQ(pixel(16, 2)[3], 255);
  EXPECT_EQ(pixel(16, 30)[3], 255);
  EXPECT_EQ(pixel(16, 1)[3], 0);
  EXPECT_EQ(pixel(16, 31)[3], 0);
}

TEST(Tray, WithoutASessionBusThereIsNoIcon) {
  for (const char* address : {static_cast<const char*>(nullptr), "", "unix:path=/nonexistent/zorvik-test-bus"}) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_FALSE(build_tray()) << (address ? address : "unset");
  }
  EXPECT_TRUE(live_status_icons().empty());
}

bool wait_for_commands(GuiContext& gui, std::size_t count, std::vector<ViewportCommand>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    for (auto& c : gui.take_commands()) seen.push_back(c);
    if (seen.size() >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// In a child process, since the menu's exit item ends the process: clicks
// and menu choices turn into window actions, the exit item into status 0.
[[noreturn]] void tray_scenario() {
  auto gui = std::make_shared<GuiContext>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread(run_tray_loop, gui, flag, std::string("open-1"), std::string("exit-1")).detach();
  const std::vector<ViewportCommand> shown{ViewportCommand::minimized(false), ViewportCommand::visible(true),
                                           ViewportCommand::focus()};
  std::vector<ViewportCommand> seen;

  // Ignored: a press, another button, the pointer passing, an unknown item.
  post_icon_event({IconEvent::Kind::Click, PointerButton::Left, false});
  post_icon_event({IconEvent::Kind::Click, PointerButton::Right, true});
  post_icon_event({IconEvent::Kind::Enter, PointerButton::Left, false});
  post_icon_event({IconEvent::Kind::Move, PointerButton::Left, false});
  post_icon_event({IconEvent::Kind::DoubleClick, PointerButton::Right, false});
  post_menu_event({"someone-else"});
  // The loop takes the events in order: had any of those shown the window,
  // its commands would come before those of the click below.
  post_icon_event({IconEvent::Kind::Click, PointerButton::Left, true});
  if (!wait_for_commands(*gui, 3, seen) || seen != shown) _exit(4);
  seen.clear();
  post_icon_event({IconEvent::Kind::DoubleClick, PointerButton::Left, false});
  if (!wait_for_commands(*gui, 3, seen) || seen != shown) _exit(5);
  seen.clear();
  post_menu_event({"open-1"});
  if (!wait_for_commands(*gui, 3, seen) || seen != shown) _exit(6);
  seen.clear();

  post_menu_event({"exit-1"});
  if (!wait_for_commands(*gui, 1, seen) || seen != std::vector<ViewportCommand>{ViewportCommand::close()}) _exit(7);
  if (!flag->load()) _exit(8);
  // The thread has ended: later clicks change nothing. (Nothing marks that
  // the ended loop did not take it, so this looks at what 200 ms show.)
  post_icon_event({IconEvent::Kind::Click, PointerButton::Left, true});
  std::this_thread::sleep_for(200ms);
  if (!gui->take_commands().empty()) _exit(9);
  std::this_thread::sleep_for(60s);
  _exit(10);  // the watchdog did not end the process
}

TEST(TrayDeathTest, ClicksShowTheWindowAndExitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tray_scenario(), ::testing::ExitedWithCode(0), "Exit Zorvik clicked from system tray");
}

}  // namespace
}  // namespace zorvik
