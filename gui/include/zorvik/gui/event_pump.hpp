#pragma once
// The event pump: carries UiEvents from the server side into the window.
// It acts itself on the two events that must work while the window is
// hidden or closing, and relays every other one to the frame update.
#include <atomic>
#include <memory>
#include <string>

#include "zorvik/gui/gui_context.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

// Returns when ui_rx is closed and empty, or after a shutdown request.
void run_event_pump(UiEventReceiver ui_rx, UiEventSender relay, std::shared_ptr<std::atomic<bool>> shutdown_requested,
                    GuiContextHandle gui);

// The calling thread's name, cut to what the platform allows (15 bytes on Linux).
void name_current_thread(const std::string& name);

}  // namespace zorvik
