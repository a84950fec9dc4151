/*
 * Builds and runs the Control Center window. run_control_center fills the window options and
 * passes run_native a creator. When the toolkit calls that creator, create_app makes the app
 * around a new relay queue and starts a detached event-pump thread. That thread forwards events
 * from the incoming receiver to the relay sender and shares the app's shutdown flag and GUI
 * handle. create_app then fixes the window size, reads the launch-at-login state and builds the
 * tray.
 */
#include "zorvik/gui/control_center_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "zorvik/core/log.hpp"
#include "zorvik/gui/event_pump.hpp"

namespace zorvik {

// A value outside the four cases falls through to an empty label.
const char* page_label(Page page) {
  switch (page) {
    case Page::Dashboard: return "Dashboard";
    case Page::DisplayMapping: return "Display Mapping";
    case Page::PressureCurveStudio: return "Pressure Curve Studio";
    case Page::Settings: return "Settings";
  }
  return "";
}

ControlCenterApp::ControlCenterApp(UiEventReceiver relay, std::shared_ptr<Injector> injector_handle,
                                   std::uint16_t http_port)
    : ui_relay(std::move(relay)),
      injector(std::move(injector_handle)),
      shutdown_requested(std::make_shared<std::atomic<bool>>(false)),
      port(http_port) {}

std::unique_ptr<ControlCenterApp> create_app(CreationContext& creation, std::shared_ptr<Injector> injector,
                                             UiEventReceiver ui_rx, std::uint16_t port) {
  UiEventQueue relay = make_ui_event_queue();
  // The app keeps only the relay's receiver and the pump thread gets its sender, so UI events
  // reach the app only after passing through the pump.
  auto app = std::make_unique<ControlCenterApp>(std::move(relay.receiver), std::move(injector), port);
  app->gui = creation.gui;

  // A thread that cannot start throws std::system_error, and the program then aborts rather than
  // run without a pump.
  try {
    std::thread([ui_rx = std::move(ui_rx), sender = std::move(relay.sender), flag = app->shutdown_requested,
                 gui = creation.gui]() mutable {
      name_current_thread(kPumpThreadName);
      run_event_pump(std::move(ui_rx), std::move(sender), std::move(flag), std::move(gui));
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("fatal: Failed to spawn event pump\n", stderr);
    std::fflush(stderr);
    std::abort();
  }

  // These commands fix the window at the kWindowWidth × kWindowHeight inner size and make it
  // non-resizable.
  creation.gui->send_viewport_command(ViewportCommand::inner_size(kWindowWidth, kWindowHeight));
  creation.gui->send_viewport_command(ViewportCommand::resizable(false));

  app->launch_agent = launch_agent_path();
  // Launch at login counts as on only when a launch-agent path is known and the file at it exists.
  app->launch_at_login = app->launch_agent && launch_agent_exists(*app->launch_agent);
  app->tray = build_tray();
  return app;
}

Result<std::monostate> run_control_center(std::shared_ptr<Injector> injector, UiEventReceiver ui_rx,
                                          std::uint16_t port) {
  NativeOptions options;
  options.app_name = kControlCenterTitle;
  options.title = kControlCenterTitle;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.min_width = kWindowWidth;
  options.min_height = kWindowMinHeight;
  options.resizable = false;
  options.maximize_button = false;
  // The creator owns the injector handle, the queue's receiver and the port
  // until the toolkit asks for the application.
  auto receiver = std::make_shared<UiEventReceiver>(std::move(ui_rx));
  // The receiver sits behind a shared pointer so the lambda can be copied into a std::function; it
  // is moved out when the toolkit calls the creator.
  return run_native(options, [injector = std::move(injector), receiver, port](CreationContext& creation) {
    return std::unique_ptr<GuiApp>(create_app(creation, injector, std::move(*receiver), port));
  });
}

}  // namespace zorvik
