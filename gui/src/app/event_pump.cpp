/*
 * Names the calling thread within the platform's length limit, and runs the pump between the
 * incoming UI queue and the app's relay. The loop shows the window and requests repaints as events
 * require. It stops when the queue yields nothing. A shutdown sets the shared flag, closes the
 * window and starts the exit watchdog.
 */
#include "zorvik/gui/event_pump.hpp"

#include <pthread.h>

#include <type_traits>
#include <variant>

#include "zorvik/core/log.hpp"
#include "zorvik/gui/window_actions.hpp"

namespace zorvik {

namespace {
#ifdef __APPLE__
constexpr std::size_t kThreadNameLimit = 63;
#else
constexpr std::size_t kThreadNameLimit = 15;
#endif
}  // namespace

void name_current_thread(const std::string& name) {
  // Longer names are cut to the limit rather than rejected.
  const std::string cut = name.substr(0, kThreadNameLimit);
#ifdef __APPLE__
  pthread_setname_np(cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

void run_event_pump(UiEventReceiver ui_rx, UiEventSender relay, std::shared_ptr<std::atomic<bool>> shutdown_requested,
                    GuiContextHandle gui) {
  for (;;) {
    std::optional<UiEvent> event = ui_rx.receive();
    // An empty receive ends the pump.
    if (!event) return;

    if (std::holds_alternative<UiEvent::ShutdownRequested>(event->value)) {
      log_target("zorvik_gui::app")->info("Shutdown requested via API. Initiating graceful UI termination.");
      shutdown_requested->store(true);
      gui->send_viewport_command(ViewportCommand::close());
      gui->request_repaint();
      start_exit_watchdog();
      return;
    }

    // ShowWindow, ClientConnected and NoClient request a repaint only after the relay, so the next
    // frame already sees the event.
    const bool show = std::holds_alternative<UiEvent::ShowWindow>(event->value);
    const bool repaint = show || std::holds_alternative<UiEvent::ClientConnected>(event->value) ||
                         std::holds_alternative<UiEvent::NoClient>(event->value);
    if (show) show_window(*gui);
    // A window whose receiver is gone drops the event.
    relay.send(std::move(*event));
    if (repaint) gui->request_repaint();
  }
}

}  // namespace zorvik
