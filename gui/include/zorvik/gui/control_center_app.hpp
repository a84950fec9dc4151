#pragma once
// The Control Center window's record, used only on the main thread. Other
// threads reach the window through the relay channel, the shutdown flag and
// the GUI context handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/core/injector.hpp"
#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/core/result.hpp"
#include "zorvik/gui/gui_context.hpp"
#include "zorvik/gui/launch_agent.hpp"
#include "zorvik/gui/native_app.hpp"
#include "zorvik/gui/tray.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

enum class Page : std::uint8_t {
  Dashboard = 0,
  DisplayMapping = 1,
  PressureCurveStudio = 2,
  Settings = 3,
};

const char* page_label(Page page);

inline constexpr const char* kControlCenterTitle = "Zorvik Control Center";
inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 540;
inline constexpr int kWindowMinHeight = 480;
inline constexpr const char* kPumpThreadName = "zorvik-event-pump";

struct ControlCenterApp final : GuiApp {
  UiEventReceiver ui_relay;
  TextureHandle qr_texture;
  std::string qr_url;
  std::string client_device;
  std::string client_label;
  std::string pen_action = "hover";
  std::optional<TrayHandles> tray;
  std::optional<std::uint32_t> usb_device;
  std::optional<std::chrono::steady_clock::time_point> last_pen_activity;
  std::shared_ptr<Injector> injector;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  LatencyStats stats;
  float pen_pressure = 0.0f;
  std::uint16_t port = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  bool connected = false;
  bool is_usb = false;
  bool hide_on_close = true;
  bool launch_at_login = false;
  bool tray_started = false;
  bool quitting = false;
  Page page = Page::Dashboard;
  GuiContextHandle gui;  // for the threads this record starts
  // Where the launch agent lives; nothing when the user has no home folder.
  std::optional<std::filesystem::path> launch_agent;

  ControlCenterApp(UiEventReceiver relay, std::shared_ptr<Injector> injector, std::uint16_t port);
  void update(GuiContext& gui) override;
};

// Builds the record once, before the first frame: starts the event pump on
// its own thread, sizes the window and makes the status-bar icon.
std::unique_ptr<ControlCenterApp> create_app(CreationContext& creation, std::shared_ptr<Injector> injector,
                                             UiEventReceiver ui_rx, std::uint16_t port);

// The whole GUI on the calling (main) thread; returns when the window closed for good.
Result<std::monostate> run_control_center(std::shared_ptr<Injector> injector, UiEventReceiver ui_rx,
                                          std::uint16_t port);

// The steps of a frame that need no window, in the order update runs them.
// Applies one relayed event.
void apply_relayed_event(ControlCenterApp& app, GuiContext& gui, UiEvent event);
// Takes every relayed event without blocking and applies it in order.
void drain_relay(ControlCenterApp& app, GuiContext& gui);
// Pressure shown from a pen that has gone quiet for 180 ms falls to 0.
void apply_stale_pen_rule(ControlCenterApp& app, GuiContext& gui, std::chrono::steady_clock::time_point now);
// Starts the status-bar thread in the first frame, when there is an icon.
void start_tray_once(ControlCenterApp& app, const GuiContextHandle& gui);
// Closes for good after a shutdown request; otherwise turns a close into hiding.
void handle_close(ControlCenterApp& app, GuiContext& gui);

}  // namespace zorvik
