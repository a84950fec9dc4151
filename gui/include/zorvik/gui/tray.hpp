#pragma once
// The status-bar icon of the Control Center: a blue disc whose menu brings
// the window back or quits the program.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/gui/gui_context.hpp"
#include "zorvik/gui/status_bar.hpp"

namespace zorvik {

inline constexpr int kTrayIconSize = 32;
inline constexpr const char* kTrayTooltip = "Zorvik Control Center";
inline constexpr const char* kOpenDashboardItem = "Open Dashboard";
inline constexpr const char* kExitItem = "Exit Zorvik";

struct TrayHandles {
  std::shared_ptr<StatusIcon> icon;  // keeps the icon in the status bar
  std::string open_id;
  std::string exit_id;
};

// 32 × 32 RGBA: an opaque rgb(66, 133, 244) disc of radius 14 around pixel (16, 16).
RgbaImage tray_icon_image();

// Main thread only. Nothing when the icon cannot be made (no status bar).
std::optional<TrayHandles> build_tray();

// The status-bar thread: turns icon clicks and menu choices into window
// actions. Returns after the exit item, once the exit watchdog runs.
void run_tray_loop(GuiContextHandle gui, std::shared_ptr<std::atomic<bool>> shutdown_requested,
                   std::string open_id, std::string exit_id);

}  // namespace zorvik
