/*
 * Builds the status-bar icon with its two-item menu, and runs the loop that turns status-bar
 * events into window actions. build_tray must run on the main thread. It returns the icon together
 * with the ids of its open and exit items. run_tray_loop takes those ids and blocks on
 * wait_status_bar_event, showing the window on a left click release, a left double click or the
 * open item. The exit item sets the shared shutdown flag, asks the GUI to close and repaint,
 * starts the exit watchdog and ends the loop.
 */
#include "zorvik/gui/tray.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zorvik/core/log.hpp"
#include "zorvik/gui/window_actions.hpp"

namespace zorvik {

namespace {
// Colour of the filled disc as 8-bit red, green and blue; pixels outside the disc stay fully
// transparent.
constexpr std::uint8_t kDiscRed = 66;
constexpr std::uint8_t kDiscGreen = 133;
constexpr std::uint8_t kDiscBlue = 244;
// Square of the disc's radius in pixels: 196 = 14 × 14. A pixel at offset (14, 0) from the centre
// is inside, while one at (11, 10) gives 121 + 100 = 221 and is outside.
constexpr float kDiscRadiusSquared = 196.0f;

bool on_main_thread() {
#ifdef __APPLE__
  return pthread_main_np() != 0;
#else
  // The process's first thread is the main thread: its id is the process id.
  return ::gettid() == ::getpid();
#endif
}
}  // namespace

RgbaImage tray_icon_image() {
  RgbaImage image;
  image.width = kTrayIconSize;
  image.height = kTrayIconSize;
  // Four zeroed bytes per pixel, so every pixel starts transparent black.
  image.pixels.assign(static_cast<std::size_t>(kTrayIconSize * kTrayIconSize * 4), 0);
  for (int row = 0; row < kTrayIconSize; ++row) {
    for (int column = 0; column < kTrayIconSize; ++column) {
      // Offsets from pixel (16, 16), the disc's centre; comparing their squared sum with
      // kDiscRadiusSquared avoids a square root.
      const float dx = static_cast<float>(column - 16);
      const float dy = static_cast<float>(row - 16);
      if (dx * dx + dy * dy > kDiscRadiusSquared) continue;
      std::uint8_t* pixel = &image.pixels[static_cast<std::size_t>((row * kTrayIconSize + column) * 4)];
      pixel[0] = kDiscRed;
      pixel[1] = kDiscGreen;
      pixel[2] = kDiscBlue;
      pixel[3] = 255;
    }
  }
  return image;
}

std::optional<TrayHandles> build_tray() {
  // A wrong thread ends the process, so std::nullopt is returned only when the icon itself cannot
  // be created.
  if (!on_main_thread()) {
    std::fputs("fatal: the status-bar menu can only be made on the main thread\n", stderr);
    std::abort();
  }
  StatusMenu menu(/*auto_enable_items=*/false);
  StatusMenuItem open = StatusMenu::make_item(kOpenDashboardItem, true);
  StatusMenuItem exit = StatusMenu::make_item(kExitItem, true);
  menu.append(open);
  menu.append(exit);
  auto icon = create_status_icon(tray_icon_image(), kTrayTooltip, std::move(menu));
  if (!icon) return std::nullopt;
  // The ids are read from the local items after appending them, and are handed back so the event
  // loop can match menu events to them.
  return TrayHandles{std::move(*icon), open.id, exit.id};
}

void run_tray_loop(GuiContextHandle gui, std::shared_ptr<std::atomic<bool>> shutdown_requested, std::string open_id,
                   std::string exit_id) {
  for (;;) {
    StatusBarEvent event = wait_status_bar_event();
    // Icon events only ever show the window. A single left click counts only on its release, so a
    // press and release shows it once.
    if (const auto* icon = std::get_if<IconEvent>(&event)) {
      const bool left_release =
          icon->kind == IconEvent::Kind::Click && icon->button == PointerButton::Left && icon->released;
      const bool left_double = icon->kind == IconEvent::Kind::DoubleClick && icon->button == PointerButton::Left;
      if (left_release || left_double) show_window(*gui);
      continue;
    }
    // Any event that is not an icon event is taken to be a menu event.
    const auto& menu = std::get<MenuEvent>(event);
    if (menu.id == open_id) {
      show_window(*gui);
    } else if (menu.id == exit_id) {
      log_target("zorvik_gui::app")->info("Exit Zorvik clicked from system tray. Initiating graceful shutdown.");
      // The flag is set before the close command, so the window's close handling lets this close
      // through instead of just hiding the window.
      shutdown_requested->store(true);
      gui->send_viewport_command(ViewportCommand::close());
      gui->request_repaint();
      // The watchdog ends the process after its delay even if the window never finishes closing;
      // returning then ends this thread's loop.
      start_exit_watchdog();
      return;
    }
  }
}

}  // namespace zorvik
